#!/usr/bin/env python3
"""Prints how much of each program's files (the program and, for a dynamically linked one, the shared
libraries it loads) lies in the page cache, without reading any of it.

  page-cache.py --list PROGRAM...         prints the files, one a line: run it before the cache is dropped,
                                          since listing a program's libraries loads them
  page-cache.py NAME=LISTFILE...          prints "NAME X of Y MiB" for each list

Dropping the page cache leaves the pages that some running process has mapped, so on a machine where other
programs use the same libraries a "cold" start reads less than it would on a quiet machine.
"""
import ctypes
import mmap
import os
import subprocess
import sys

PAGE = mmap.PAGESIZE


def files_of(program):
    files = [os.path.realpath(program)]
    # ldd prints "name => path (address)" for each library it found, the loader itself without "=>".
    listing = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        words = line.split()
        path = words[2] if len(words) > 2 and words[1] == "=>" else words[0] if words else ""
        if path.startswith("/"):
            files.append(os.path.realpath(path))
    return list(dict.fromkeys(files))


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--list":
        for program in sys.argv[2:]:
            for path in files_of(program):
                print(path)
        return 0
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    for spec in sys.argv[1:]:
        name, _, list_file = spec.partition("=")
        total = resident = 0
        for path in open(list_file).read().split():
            fd = os.open(path, os.O_RDONLY)
            try:
                size = os.fstat(fd).st_size
                if size == 0:
                    continue
                address = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
                if address in (None, ctypes.c_void_p(-1).value):
                    continue
                pages = (size + PAGE - 1) // PAGE
                vector = (ctypes.c_ubyte * pages)()
                if libc.mincore(address, size, vector) == 0:
                    resident += sum(1 for v in vector if v & 1) * PAGE
                    total += size
                libc.munmap(address, size)
            finally:
                os.close(fd)
        print(f"{name} {min(resident, total) / 2**20:.1f} of {total / 2**20:.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
