#!/usr/bin/env python3
"""Installs the stand-in build as packagers do (cmake --install with DESTDIR) in several layouts and checks
that every file lands under the prefix, that the paths the programs and units name are the installed ones,
and that the validators accept the installed launcher entry and metainfo.

usage: install_layout_test.py <cmake> <scratch folder> <icon renderer>
"""
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
POLKIT_ACTIONS = "/usr/share/polkit-1/actions"

# name, cache settings, folders outside the prefix that may hold files
LAYOUTS = [
    ("default prefix", [], []),
    ("/usr", ["-DCMAKE_INSTALL_PREFIX=/usr"], []),
    ("/usr, absolute libexec", ["-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_INSTALL_LIBEXECDIR=/usr/libexec"], []),
    ("default prefix, absolute libexec", ["-DCMAKE_INSTALL_LIBEXECDIR=/usr/local/lib/exec"], []),
    ("/opt, units for systemd", ["-DCMAKE_INSTALL_PREFIX=/opt/tarnwick",
                                 "-DTARNWICK_SYSTEMD_UNIT_DIR=/usr/lib/systemd/system"], ["/usr/lib/systemd/system"]),
]


def run(args, **kwargs):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if result.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(args), result.stdout))
    return result.stdout


def compiled(build, name):
    with open(os.path.join(build, "generated", "BuildConfig.h")) as header:
        match = re.search(r'#define %s "([^"]*)"' % name, header.read())
    return match.group(1) if match else None


def check(cmake, scratch, renderer, name, settings, outside):
    faults = []
    build = os.path.join(scratch, "build")
    stage = os.path.join(scratch, "stage")
    for folder in (build, stage):
        shutil.rmtree(folder, ignore_errors=True)
    run([cmake, "-S", os.path.join(HERE, "stand-in"), "-B", build, "-G", "Ninja",
         "-DTARNWICK_ICON_RENDERER=" + renderer] + settings)
    run([cmake, "--build", build])
    run([cmake, "--install", build], env=dict(os.environ, DESTDIR=stage))
    cache = run([cmake, "-L", "-N", build])
    prefix = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", cache, re.M).group(1)

    installed = []
    for root, _, files in os.walk(stage):
        for file in files:
            installed.append("/" + os.path.relpath(os.path.join(root, file), stage))
    allowed = [prefix, POLKIT_ACTIONS] + outside
    for path in installed:
        if not any(path.startswith(folder.rstrip("/") + "/") for folder in allowed):
            faults.append("%s lies outside %s" % (path, prefix))
    if not any(path.startswith(POLKIT_ACTIONS + "/") for path in installed):
        faults.append("no polkit action in " + POLKIT_ACTIONS)

    def staged(path):
        return os.path.join(stage, path.lstrip("/"))

    app = compiled(build, "TARNWICK_INSTALLED_APP_PATH")
    helper = compiled(build, "TARNWICK_HELPER_EXECUTABLE")
    for what, path in (("the app's path", app), ("the helper's path", helper)):
        if not path or not os.access(staged(path), os.X_OK) or os.path.isdir(staged(path)):
            faults.append("%s compiled in is no installed program: %s" % (what, path))
    with open(os.path.join(build, "generated", "windowed-module")) as module:
        relative = module.read()
    if app and not os.path.isfile(os.path.normpath(os.path.join(os.path.dirname(staged(app)), relative))):
        faults.append("no windows module at %s from %s" % (relative, app))

    units = [path for path in installed if path.endswith("/pendrake-helper.service")]
    if len(units) != 1:
        faults.append("service units installed: %s" % units)
    else:
        with open(staged(units[0])) as unit:
            exec_start = re.findall(r"^ExecStart=(.*)$", unit.read(), re.M)
        if exec_start != [helper]:
            faults.append("ExecStart %s, the installed helper %s" % (exec_start, helper))
        if not any(path == os.path.join(os.path.dirname(units[0]), "pendrake-helper.socket") for path in installed):
            faults.append("no socket unit beside the service")

    entries = [path for path in installed if path.endswith("/applications/Tarnwick.desktop")]
    for entry in entries:
        with open(staged(entry)) as text:
            body = text.read()
        for key in ("TryExec", "Exec"):
            if re.findall(r"^%s=(.*)$" % key, body, re.M) != [app]:
                faults.append("%s= of the launcher entry is not %s" % (key, app))
        if shutil.which("desktop-file-validate"):
            result = subprocess.run(["desktop-file-validate", staged(entry)], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            if result.returncode != 0 or result.stdout.strip():
                faults.append("desktop-file-validate: " + result.stdout.strip())
    if not entries:
        faults.append("no launcher entry")

    metainfo = [path for path in installed if path.endswith(".metainfo.xml")]
    if len(metainfo) != 1 or "/share/metainfo/" not in metainfo[0]:
        faults.append("metainfo files: %s" % metainfo)
    elif shutil.which("appstreamcli"):
        result = subprocess.run(["appstreamcli", "validate", "--no-net", "--explain", staged(metainfo[0])],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            faults.append("appstreamcli validate: " + result.stdout.strip())

    icons = [path for path in installed if "/icons/hicolor/" in path]
    for size in (16, 32, 48, 256):
        png = [path for path in icons if path.endswith("/%dx%d/apps/tarnwick.png" % (size, size))]
        if len(png) != 1:
            faults.append("no %d px icon" % size)
        else:
            with open(staged(png[0]), "rb") as image:
                head = image.read(24)
            if head[:8] != b"\x89PNG\r\n\x1a\n" or int.from_bytes(head[16:20], "big") != size:
                faults.append("%s is no %d px PNG" % (png[0], size))
    if not any(path.endswith("/scalable/apps/tarnwick.svg") for path in icons):
        faults.append("no scalable icon")

    for page in ("man1/Tarnwick.1", "man8/pendrake-helper.8"):
        found = [path for path in installed if path.endswith("/" + page)]
        if len(found) != 1:
            faults.append("no manual page " + page)
        elif shutil.which("groff"):
            result = subprocess.run(["groff", "-man", "-ww", "-z", staged(found[0])], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            if result.returncode != 0 or result.stdout.strip():
                faults.append("groff on %s: %s" % (page, result.stdout.strip()))
    return ["%s: %s" % (name, fault) for fault in faults]


def main():
    cmake, scratch, renderer = sys.argv[1:4]
    os.makedirs(scratch, exist_ok=True)
    faults = []
    try:
        for name, settings, outside in LAYOUTS:
            faults += check(cmake, scratch, renderer, name, settings, outside)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for fault in faults:
        print(fault)
    print("%d layouts, %d faults" % (len(LAYOUTS), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
