#!/usr/bin/env python3
"""Writes seeds of realistic shape and a chosen size for the fuzz targets: long update feeds, big Info.plists
and strings files, histories of many scans, full operation logs, busy mount tables, large helper requests,
many promotions, long registry dumps and ledgers, a rule set with many apps, launcher entries with many
translations, metainfo with a long release history, user units of many continued lines, full prefs.js and
Preferences files, long snapper listings and PackageKit transactions reporting many packages.

    fuzz/seeds.py <folder> <bytes> [target...]

Each target gets <folder>/<target>/generated-<bytes>, at most <bytes> long and as close to it as the shape
allows (a Trash entry's path and a fixture Trash stay at their natural size). scripts/fuzz makes them near
each target's largest input; the seeds of tens of KB in fuzz/corpus were made by this too.
"""
import base64
import json
import os
import plistlib
import random
import struct
import sys

rng = random.Random(36)
WORDS = ("cache log index data media thumbnails preview session backup update download temp archive "
         "message attachment project build module package").split()
ZH = "缓存日志索引数据媒体缩略图预览会话备份更新下载临时归档消息附件项目"


def word():
    return rng.choice(WORDS)


def uuid():
    return "%08X-%04X-4%03X-8%03X-%012X" % (rng.getrandbits(32), rng.getrandbits(16), rng.getrandbits(12),
                                            rng.getrandbits(12), rng.getrandbits(48))


def fill(size, head, piece, tail, sep=b""):
    """head + as many pieces (joined by sep) as fit in size with the tail."""
    out = [head]
    used = len(head) + len(tail)
    i = 0
    while True:
        p = piece(i)
        extra = len(p) + (len(sep) if i else 0)
        if used + extra > size:
            break
        if i:
            out.append(sep)
        out.append(p)
        used += extra
        i += 1
    out.append(tail)
    return b"".join(out)


def largest(size, entry, encode):
    """encode(entries) for the most entries (made by entry(i), in order) that stay within size."""
    made = []

    def build(n):
        while len(made) < n:
            made.append(entry(len(made)))
        return encode(made[:n])

    low, high = 0, 1
    while len(build(high)) <= size:
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if len(build(middle)) <= size else (low, middle)
    return build(low)


def appcast(size):
    head = (b'<?xml version="1.0" encoding="utf-8"?>\n<rss version="2.0" xmlns:tw="urn:tarnwick:appcast:1">'
            b'<channel><title>Tarnwick</title><link>https://updates.example.com/</link>\n')

    def item(i):
        major, minor, patch = 1 + i // 100, (i // 10) % 10, i % 10
        notes = "".join("<li>%s %s fixed</li>" % (word().capitalize(), word()) for _ in range(rng.randint(3, 12)))
        return ("<item><title>Tarnwick %d.%d.%d</title><pubDate>Mon, %02d Jan 2026 10:00:00 +0000</pubDate>"
                "<description><![CDATA[<h2>What is new</h2><ul>%s</ul>]]></description>"
                "<tw:version>%d.%d.%d</tw:version><tw:shortVersion>%d.%d.%d</tw:shortVersion>"
                "<link>https://updates.example.com/cleanup/releases/%d.%d.%d</link>"
                '<enclosure url="https://updates.example.com/cleanup/Tarnwick-%d.%d.%d.tar.xz" length="%d" '
                'type="application/x-xz"/></item>\n'
                % (major, minor, patch, 1 + i % 28, notes, major, minor, patch, major, minor, patch,
                   major, minor, patch, major, minor, patch, rng.randint(10**7, 10**8))).encode()

    return fill(size, head, item, b"</channel></rss>\n")


def info_plist_xml(size):
    head = (b'<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
            b'"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n<plist version="1.0">\n<dict>\n'
            b"<key>CFBundleIdentifier</key><string>com.example.editor</string>\n"
            b"<key>CFBundleName</key><string>Editor</string>\n"
            b"<key>CFBundleShortVersionString</key><string>4.2.1</string>\n"
            b"<key>LSMinimumSystemVersion</key><string>11.0</string>\n<key>CFBundleDocumentTypes</key><array>\n")

    def doc_type(i):
        ext = "x%03d" % i
        return ("<dict><key>CFBundleTypeName</key><string>Editor %s document</string>"
                "<key>CFBundleTypeRole</key><string>Editor</string><key>LSItemContentTypes</key><array>"
                "<string>com.example.editor.%s</string><string>public.%s</string></array>"
                "<key>CFBundleTypeExtensions</key><array><string>%s</string></array>"
                "<key>LSHandlerRank</key><string>Owner</string><key>NSDocumentClass</key><string>Doc%d</string>"
                "<key>Sizes</key><array><integer>%d</integer><real>%d.5</real></array>"
                "<key>Icon</key><data>%s</data><key>Added</key><date>2024-01-%02dT03:04:05Z</date>"
                "<key>Shared</key><%s/></dict>\n"
                % (ext, ext, word(), ext, i, rng.randint(1, 10**9), i,
                   base64.b64encode(rng.randbytes(24)).decode(), 1 + i % 28, rng.choice(["true", "false"]))
                ).encode()

    return fill(size, head, doc_type, b"</array>\n</dict>\n</plist>\n")


def info_plist_binary(size):
    def doc_type(i):
        return {"CFBundleTypeName": "Editor x%03d document" % i, "LSItemContentTypes": ["com.example.x%d" % i],
                "Size": rng.randint(1, 10**12), "Ratio": i / 7, "Icon": rng.randbytes(16), "Shared": i % 2 == 0}

    return largest(size, doc_type, lambda types: plistlib.dumps(
        {"CFBundleIdentifier": "com.example.editor", "CFBundleName": "Editor", "CFBundleDocumentTypes": types},
        fmt=plistlib.FMT_BINARY))


def strings_file(size):
    head = "/* Localized versions of Info.plist keys */\n\n".encode("utf-16")

    def entry(i):
        return ('/* %s %d */\n"NSHuman%sUsageDescription%d" = "Editor uses the %s to %s your %s.";\n'
                % (word(), i, word().capitalize(), i, word(), word(), word())).encode("utf-16-le")

    return fill(size, head, entry, b"")


def history(size):
    def scan(i):
        items = [{"displayName": rng.choice([word(), ZH[rng.randrange(len(ZH) - 2):][:2]]),
                  "itemID": "%s.%s" % (word(), word()), "observedBytes": rng.randint(0, 10**10),
                  "issues": rng.choice([[], [], ["timedOut"], ["missingResult"]])} for _ in range(rng.randint(5, 30))]
        return {"id": uuid(), "finishedAt": 1700000000000 + i * 86400000, "rulesVersion": "2.%d" % (i % 9),
                "observedBytes": sum(x["observedBytes"] for x in items), "items": items,
                "disk": {"availableBytes": rng.randint(10**9, 10**11), "importantUsageBytes": rng.randint(10**9, 10**10),
                         "totalBytes": 500107862016},
                "signature": {"environmentHash": "e%d" % (i % 3), "scopeHash": "s1", "semanticsHash": "m1"}}

    def event(i, scans):
        return {"id": uuid(), "finishedAt": 1700000000500 + i * 86400000, "trigger": rng.choice(["bulk", "emptyTrash"]),
                "sourceScanID": rng.choice(scans)["id"], "succeededCount": 3, "failedCount": rng.randint(0, 2),
                "processedBytes": 4096, "movedToTrashBytes": 4000, "permanentlyDeletedBytes": 96,
                "successfulItemIDs": ["%s.%s" % (word(), word()) for _ in range(rng.randint(1, 20))],
                "volumeBefore": {"availableBytes": 10, "importantUsageBytes": 20, "totalBytes": 30},
                "volumeAfter": {"availableBytes": 40, "importantUsageBytes": 20, "totalBytes": 30}}

    scans = []

    def day(i):
        scans.append(scan(i))
        return (scans[-1], event(i, scans), {"id": uuid(), "capturedAt": 1700000000123 + i * 86400000,
                                             "reading": {"availableBytes": 1000 + i, "importantUsageBytes": 1500,
                                                         "totalBytes": 9000}})

    def encode(days):
        return json.dumps({"schemaVersion": 1, "scans": [d[0] for d in days], "cleanupEvents": [d[1] for d in days],
                           "dailyDiskSnapshots": [d[2] for d in days]}, ensure_ascii=False,
                          separators=(",", ":")).encode()

    return largest(size, day, encode)


def operation_log(size):
    def line(i):
        category = rng.choice(["scan", "clean", "rules", "helper", "relocation", "uninstall"])
        message = rng.choice(["%s.finished items=%d" % (category, rng.randint(0, 999)),
                              "moved %d items to the Trash" % rng.randint(1, 500),
                              "清理完成 %d 项" % rng.randint(1, 99),
                              "could not read /home/u/.cache/%s/%s: permission denied" % (word(), word())])
        return json.dumps({"id": uuid(), "time": 789000000.5 + i * 37.25, "category": category,
                           "message": message}, ensure_ascii=False).encode()

    return fill(size, b"", line, b"\n", sep=b"\n")


def mount_info(size):
    head = (b"22 28 0:21 / /proc rw,relatime - proc proc rw\n"
            b"28 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
            b"30 28 259:1 / /boot/efi rw,relatime shared:2 - vfat /dev/nvme0n1p1 rw,fmask=0077\n")

    def line(i):
        kind = i % 4
        if kind == 0:
            return ("%d 28 7:%d / /snap/%s/%d ro,nodev,relatime shared:%d - squashfs /dev/loop%d ro\n"
                    % (100 + i, i, word(), 1000 + i, 10 + i, i)).encode()
        if kind == 1:
            layers = ":".join("/var/lib/docker/overlay2/l/%012X" % rng.getrandbits(48) for _ in range(6))
            return ("%d 28 0:%d / /var/lib/docker/overlay2/%032x/merged rw,relatime - overlay overlay "
                    "rw,lowerdir=%s,upperdir=/var/lib/docker/overlay2/u%d/diff,workdir=/var/lib/docker/overlay2/u%d/work\n"
                    % (100 + i, 50 + i, rng.getrandbits(128), layers, i, i)).encode()
        if kind == 2:
            return ("%d 31 0:%d / /run/user/1000/doc rw,nosuid,nodev,relatime shared:%d - fuse.portal portal "
                    "rw,user_id=1000,group_id=1000\n" % (100 + i, 60 + i, 10 + i)).encode()
        return ("%d 28 8:%d / /media/alice/Disk\\040%d rw,nosuid,nodev,relatime shared:%d - ext4 /dev/sd%s%d rw\n"
                % (100 + i, 16 + i % 16, i, 10 + i, "bcd"[i % 3], 1 + i % 9)).encode()

    # After the table: the udev link name and the disk's "removable" file.
    return fill(size - 16, head, line, b"\0Backup\\x20Disk\0001\n")


def frame(message):
    body = json.dumps(message, separators=(",", ":")).encode()
    return struct.pack(">I", len(body)) + body


def ipc_frames(size):
    items = []
    while True:
        path = "/home/u/.cache/%s/%s/%s-%d.%s" % (word(), word(), word(), len(items), rng.choice(["log", "db", "tmp"]))
        items.append("TWK2|2049|%d|%s" % (rng.randint(10**5, 10**9), path))
        request = frame({"id": 7, "method": "trashItems:trashDir:reply:", "args": [items, "/home/u/.local/share/Trash"]})
        if len(request) * 2 + 64 > size:
            items.pop()
            break
    request = frame({"id": 7, "method": "trashItems:trashDir:reply:", "args": [items, "/home/u/.local/share/Trash"]})
    reply = frame({"id": 7, "value": {item.split("|", 3)[3]: "" if rng.random() < 0.9 else "Permission denied"
                                      for item in items}})
    return request + reply


def promotions(size):
    def promo(i):
        return {"id": "feature-%d" % i, "icon": rng.choice(["magnifyingglass", "chart.line.uptrend.xyaxis", "trash"]),
                "title": {"en": "%s your %s" % (word().capitalize(), word()), "zh-Hans": ZH[i % 20:][:6]},
                "desc": {"en": " ".join(word() for _ in range(rng.randint(8, 30))), "zh-Hans": ZH * 2},
                "url": "https://updates.example.com/cleanup/features/%d?ref=%s" % (i, word()),
                "minOS": rng.choice(["12.0", "13.0", "14.0"])}

    signature = base64.b64encode(rng.randbytes(64)) + b"\n"
    return largest(size, promo, lambda items: signature + json.dumps(
        {"version": "7.%d" % len(items), "items": items}, ensure_ascii=False, indent=2).encode())


def promotion_cache(size):
    # The target's check accepts the signature "accepted".
    document = promotions(size - 8)
    return b"accepted" + document[document.index(b"\n"):]


def register_dump(size):
    head = b"Checking data integrity......done.\nStatus: Database is seeded.\n" + b"-" * 80 + b"\n"

    def record(i):
        name = "%s %s" % (word().capitalize(), word().capitalize())
        folder = rng.choice(["/Applications", "/home/u/Applications", "/opt/apps", "/Applications/Utilities"])
        return ("bundle id:                  %d\npath:                       %s/%s %d.app (0x%x)\n"
                "name:                       %s\nidentifier:                 com.example.%s%d\n"
                "version:                    %d.%d\nflags:                      apple-internal  trusted (0x%x)\n"
                "claimed UTIs:               public.%s, com.example.%s\n%s\n"
                % (i, folder, name, i, rng.getrandbits(20), name, word(), i, i % 9, i % 5, rng.getrandbits(16),
                   word(), word(), "-" * 80)).encode()

    return fill(size, head, record, b"")


def relocation_ledger(size):
    def entry(i):
        app = rng.choice(["wechat", "qq", "telegram", "slack", "chrome"])
        return {"appID": app, "bundleIDs": ["com.example.%s" % app], "createdAt": "2026-03-%02dT15:09:26Z" % (1 + i % 28),
                "sourcePath": "/home/u/Library/Containers/com.example.%s/Data/%d" % (app, i),
                "state": rng.choice(["stable", "stable", "broken"]),
                "targetPath": "/media/u/T7/Hollisk 数据迁移/%s/%d" % (app, i),
                "targetRelativePath": "Hollisk 数据迁移/%s/%d" % (app, i), "volumeName": "T7", "volumeUUID": uuid()}

    return largest(size, entry, lambda records: json.dumps(records, ensure_ascii=False).encode())


def rule_set(size):
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "corpus", "rule_set", "baseline.json"), encoding="utf-8") as f:
        document = json.load(f)
    apps = {"id": "apps", "titleKey": "category.apps.title", "tipsKey": "category.apps.tips", "order": 9, "items": []}
    document["categories"].append(apps)
    for table in document["i18n"].values():
        table["category.apps.title"] = "Applications"
        table["category.apps.tips"] = "Caches of installed applications."
    def app(i):
        key = "apps.app%d" % i
        texts = {key + ".title": "App %d" % i, key + ".tips": "Cache of app %d; it is made again when needed." % i,
                 key + ".cache.title": "Cache"}
        return {"id": key, "titleKey": key + ".title", "tipsKey": key + ".tips", "recommend": i % 3 == 0,
                "requires": "user", "actions": [
                    {"id": key + ".cache", "titleKey": key + ".cache.title", "type": "appcache", "recommend": True,
                     "paths": [{"type": "abs", "value": "~/.cache/com.example.app%d" % i, "level": 0}]}]}, texts

    def encode(made):
        apps["items"] = [item for item, _ in made]
        tables = {language: dict(table) for language, table in document["i18n"].items()}
        for _, texts in made:
            for table in tables.values():
                table.update(texts)
        return json.dumps(dict(document, i18n=tables), ensure_ascii=False, indent=1).encode()

    return largest(size, app, encode)


def trash_payload(size):
    parts = []
    while len("/".join(parts)) < min(size, 4000) - 40:
        parts.append("%s-%s" % (word(), word()))
    return ("TWK2|2049|131073|/home/u/.cache/" + "/".join(parts)).encode()[:size]


def trash_placement(size):
    name = "report-%s.txt" % ("x" * 200)
    lines = [name] + ["%s%s%s" % ("fdliDL"[i % 6], name, "" if i < 3 else ".%d" % i) for i in range(39)]
    return "\n".join(lines).encode()[:size]


def desktop_entry(size):
    head = ("[Desktop Entry]\nType=Application\nName=Office\nExec=\"/opt/Office Suite/bin/office\" --writer %U\n"
            "Icon=office\nMimeType=application/vnd.oasis.opendocument.text;\n").encode()
    languages = ["de", "fr", "zh_CN", "ja", "pt_BR", "es", "ru", "ar", "he", "ko"]

    def line(i):
        language = languages[i % len(languages)]
        if i % 3 == 0:
            return ("Name[%s@v%d]=%s %s\n" % (language, i, word().capitalize(), ZH[i % 20:][:4])).encode()
        if i % 3 == 1:
            return ("Keywords[%s]=%s;%s;%s;\n" % (language, word(), word(), word())).encode()
        return ("[Desktop Action a%d]\nName=%s\nExec=\"/opt/Office Suite/bin/office\" --%s %%F\n"
                % (i, word().capitalize(), word())).encode()

    return fill(size, head, line, b"")


def user_unit(size):
    """One command continued over thousands of lines, comments and CR LF ends among them."""
    head = b"[Unit]\nDescription=Sync\n\n[Service]\nType=simple\nExecStart=/usr/bin/syncthing serve \\\n"

    def line(i):
        if i % 17 == 16:
            return b"# %s %s\n" % (word().encode(), word().encode())
        end = b"\r\n" if i % 5 == 4 else b"\n"
        return b"    --%s-%d=%s\\x2d%s \\%s" % (word().encode(), i, word().encode(), word().encode(), end)

    return fill(size, head, line, b"    --no-browser\nRestart=on-failure\n\n[Install]\nWantedBy=default.target\n")


def flatpak_app(size):
    metadata = b"[Application]\nname=org.example.Office\nruntime=org.freedesktop.Platform/x86_64/23.08\ncommand=office\n"
    desktop = b"[Desktop Entry]\nType=Application\nName=Office\nExec=/usr/bin/flatpak run org.example.Office\n"
    head = metadata + b"\0" + desktop + b"\0" + (b'<?xml version="1.0" encoding="UTF-8"?>\n<component type="desktop-'
                                                   b'application"><id>org.example.Office</id><releases>')

    def release(i):
        notes = "".join("<li>%s %s</li>" % (word().capitalize(), word()) for _ in range(rng.randint(2, 9)))
        return ('<release version="7.%d.%d" date="2024-%02d-%02d"><description><ul>%s</ul></description></release>'
                % (900 - i // 10, i % 10, 1 + i % 12, 1 + i % 28, notes)).encode()

    return fill(size, head, release, b"</releases></component>\n")


def firefox_profile(size):
    head = (b"[Install4F96D1932A9F858E]\nDefault=k3x.default-esr\nLocked=1\n\n[Profile0]\nName=default-esr\n"
            b"IsRelative=1\nPath=k3x.default-esr\nDefault=1\n\0// Mozilla User Preferences\n\n")

    def pref(i):
        kind = i % 4
        name = "%s.%s.%s%d" % (word(), word(), word(), i)
        if kind == 0:
            return ('user_pref("%s", "%s");\n' % (name, "/home/ana/%s/\\\"%s\\\"" % (word(), word()))).encode()
        if kind == 1:
            return ('user_pref("%s", %d);\n' % (name, rng.randint(-2**31, 2**31 - 1))).encode()
        if kind == 2:
            return ('user_pref("%s", %s);\n' % (name, rng.choice(["true", "false"]))).encode()
        return ('user_pref("browser.download.dir", "/media/ana/T7/%s");\n' % word()).encode()

    return fill(size, head, pref, b'user_pref("browser.download.folderList", 2);\n')


def chromium_preferences(size):
    def site(i):
        return {"https://%s%d.example.com:443,*" % (word(), i): {"last_modified": "133500000%05d" % i, "setting": i % 3}}

    def encode(sites):
        exceptions = {}
        for each in sites:
            exceptions.update(each)
        return json.dumps({"download": {"default_directory": "/media/ana/T7/下载", "prompt_for_download": False},
                           "profile": {"content_settings": {"exceptions": {"cookies": exceptions}}}},
                          ensure_ascii=False).encode()

    return largest(size, site, encode)


def browser_preferences(size):
    firefox = firefox_profile(size // 2)
    return firefox + b"\0" + chromium_preferences(size - len(firefox) - 1)


def snapshot_listing(size):
    configs = b'{"configs": [{"config": "root", "subvolume": "/"}]}'

    def snapshot(i):
        return {"subvolume": "/", "number": i + 1, "default": False, "active": False,
                "type": rng.choice(["single", "pre", "post"]), "pre-number": None,
                "date": "2026-%02d-%02d %02d:%02d:00" % (1 + i % 12, 1 + i % 28, i % 24, i % 60), "user": "root",
                "used-space": rng.randint(0, 10**9), "cleanup": rng.choice(["number", "timeline", ""]),
                "description": rng.choice(["timeline", "apt", "before %s %s" % (word(), word())]),
                "userdata": rng.choice([None, {"important": "yes"}])}

    return largest(size, snapshot, lambda snapshots: b"\0" + json.dumps({"root": snapshots}, indent=2).encode() +
                   b"\0" + configs)


def packagekit_reply(size):
    def signal(i):
        name = "%s-%s%d" % (word(), word(), i)
        package = "%s;%d.%d-%d;amd64;installed:debian" % (name, i % 9, i % 7, i % 5)
        files = "\x1f".join("/usr/share/%s/%s/%s.%d" % (name, word(), word(), k) for k in range(rng.randint(1, 30)))
        return ("P1\t%s\t%s %s\nF%s\t%s\n" % (package, word(), word(), package, files)).encode()

    return fill(size, b"", signal, b"X1\t5000\n")


SHAPES = {
    "appcast": appcast, "plist": info_plist_xml, "plist_parse": info_plist_binary,
    "app_bundle_strings": strings_file, "history_json": history, "history_store": history,
    "operation_log": operation_log, "mount_info": mount_info, "ipc_frame": ipc_frames,
    "promotions": promotions, "promotion_cache": promotion_cache, "register_dump": register_dump,
    "relocation_ledger": relocation_ledger, "rule_set": rule_set, "trash_payload": trash_payload,
    "trash_placement": trash_placement, "desktop_entry": desktop_entry, "flatpak_app": flatpak_app,
    "user_unit": user_unit,
    "browser_preferences": browser_preferences,
    "snapshot_listing": snapshot_listing, "packagekit_reply": packagekit_reply,
}


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    folder, size = sys.argv[1], int(sys.argv[2])
    for name in sys.argv[3:] or sorted(SHAPES):
        if name not in SHAPES:
            continue  # a small format (the rules manifest): its committed seeds have the realistic size
        data = SHAPES[name](size)[:size]
        os.makedirs(os.path.join(folder, name), exist_ok=True)
        with open(os.path.join(folder, name, "generated-%d" % size), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
