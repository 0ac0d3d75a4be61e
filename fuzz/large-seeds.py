#!/usr/bin/env python3
"""Seeds in the shapes that cost the parsers most: entity references and wide dictionaries in property
lists, crowded attributes and namespaces in the update feed, long and many lines in the operation log,
stacked and undecodable mounts in the mount table.

usage: fuzz/large-seeds.py [--full] OUT
Writes OUT/<target>/<name> for each seed. The committed seeds in fuzz/corpus are the small form (tens of
KB, so runs keep a modest input size); --full writes the sizes the parsers are bounded against (MB), for
a longer run with a larger -max_len."""

import argparse
import os
import uuid

PLIST_HEAD = b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">'
RSS_HEAD = b'<rss version="2.0" xmlns:tw="urn:tarnwick:appcast:1"><channel>'
RSS_TAIL = b"</channel></rss>"
ITEM = b"<item><tw:version>2.0</tw:version><link>https://vendor.test/r</link></item>"


def plists(size):
    yield "entity-string.xml", PLIST_HEAD + b"<string>" + b"&amp;" * (size // 5) + b"</string></plist>"
    one = b"<string>" + b"a" * 50 + b"&lt;" * 10 + b"</string>"
    yield "entity-strings.xml", PLIST_HEAD + b"<array>" + one * (size // len(one)) + b"</array></plist>"
    keys = b"".join(b"<key>k%d</key><true/>" % k for k in range(size // 24))
    yield "wide-dict.xml", PLIST_HEAD + b"<dict>" + keys + b"</dict></plist>"


def feeds(size):
    attributes = b"".join(b' a%d=""' % k for k in range(size // 8))
    yield "many-attributes.xml", RSS_HEAD + b"<item" + attributes + b"/>" + RSS_TAIL
    depth = size // 40
    nested = b"".join(b'<tw:a xmlns:q%d="u">' % k for k in range(depth)) + b"</tw:a>" * depth
    yield "nested-namespaces.xml", RSS_HEAD + nested + RSS_TAIL
    declarations = b"".join(b' xmlns:p%d="u"' % k for k in range(32))
    crowded = b"<x" + declarations + b">"
    rest = max(0, size - 30 * len(crowded))
    yield "crowded-namespaces.xml", (RSS_HEAD + crowded * 30 + b"<tw:i/>" * (rest // 7) + b"</x>" * 30
                                     + ITEM + RSS_TAIL)
    yield "foreign-links.xml", (RSS_HEAD
                                + b"<item><tw:version>3.0</tw:version><link>https://example.org@evil.example/x</link></item>"
                                + b"<item><tw:version>3.1</tw:version><link>https://evil.example/x</link></item>"
                                + b"<item><tw:version>3.2</tw:version><tw:shortVersion>3.2\xe2\x80\xae"
                                + b"9" * 100 + b"</tw:shortVersion><link>https://vendor.test/3.2</link></item>"
                                + ITEM + RSS_TAIL)


def logs(size):
    def line(message):
        return (b'{"category":"scan","id":"%s","message":"%s","time":731315289.25}\n'
                % (str(uuid.UUID(int=len(message))).upper().encode(), message))
    yield "long-lines.jsonl", b"".join(line(b"x" * (size // 4)) for _ in range(3))
    yield "many-lines.jsonl", b"".join(line(b"scan.completed items=%d" % k) for k in range(size // 110))


def mount_tables(size):
    lines = [b"28 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw",
             b"50 28 8:17 / /media/usb rw - ext4 /dev/sdb1 rw",
             b"51 50 0:60 / /media/usb rw - tmpfs tmpfs rw",
             b"52 28 8:33 / /media/alice/disk rw - ext4 /dev/sdc1 rw",
             b"53 28 0:61 / /media/alice rw - tmpfs tmpfs rw",
             b"54 28 8:49 / /media/\xff\xfe\\040disk rw - ext4 /dev/sdd1 rw",
             b"60 61 8:97 / /mnt/x rw - ext4 /dev/sdg1 rw",
             b"61 28 0:62 / /mnt/x rw - tmpfs tmpfs rw"]
    yield "stacked", b"\n".join(lines) + b"\n"
    # A deep chain of mounts, each on the one before, and as many stacked at one point.
    many = [b"28 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw"]
    count = size // 120
    for k in range(count):
        many.append(b"%d %d 8:%d / /srv%s rw - ext4 /dev/sd%d rw" % (100 + k, 99 + k if k else 28, k % 256,
                                                                      b"/d" * (k % 20 + 1), k))
        many.append(b"%d %d 0:%d / /mnt/stack rw - tmpfs tmpfs rw" % (100 + count + k, 100 + count + k - 1 if k else 28, k % 256))
    yield "many-mounts", b"\n".join(many) + b"\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--full", action="store_true")
    parser.add_argument("out")
    args = parser.parse_args()
    small = {"plist": 40_000, "appcast": 30_000, "operation_log": 40_000, "mount_info": 8_000}
    full = {"plist": 2 << 20, "appcast": (1 << 20) - 4096, "operation_log": 4 << 20, "mount_info": 4 << 20}
    sizes = full if args.full else small
    targets = {"plist": plists, "plist_parse": plists, "appcast": feeds, "operation_log": logs,
               "mount_info": mount_tables}
    for target, make in targets.items():
        folder = os.path.join(args.out, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in make(sizes.get(target, sizes["plist"])):
            with open(os.path.join(folder, "large-" + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
