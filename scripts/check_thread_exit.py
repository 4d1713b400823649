#!/usr/bin/env python3
"""Checks that Windows programs register no thread-exit destructors.

A thread_local object with a destructor makes the C++ runtime register it
with __cxa_thread_atexit, which MinGW's threads library serves with a
thread-specific key: every thread's end then runs through that library's key
lock, and the process's end deletes the key under it. A console install was
seen waiting there for ever at its very end (the main thread alone, in
pthread_key_delete), so the shipped programs keep their thread-locals plain.

Usage: check_thread_exit.py [--objdump PROGRAM] FILE...
The code is read with binutils' objdump (-d) for the file's machine; prints
one line per program; exit 1 when any calls __cxa_thread_atexit.
"""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_imports import OBJDUMP, Refused, machine_of  # noqa: E402

CALL = re.compile(r"\bcall\b.*<_*cxa_thread_atexit(@\w+)?>")


def check_program(path, objdump=None):
    with open(path, "rb") as f:
        machine = machine_of(f.read(4096))
    tool = objdump or OBJDUMP.get(machine)
    if not tool:
        raise Refused(f"unknown machine 0x{machine:04X}")
    p = subprocess.run([tool, "-d", path], capture_output=True, text=True)
    if p.returncode != 0:
        raise Refused(f"{tool} -d failed: {p.stderr.strip()}")
    if "file format" not in p.stdout:
        raise Refused(f"{tool} printed no code")
    calls = [line.strip() for line in p.stdout.splitlines() if CALL.search(line)]
    if calls:
        raise Refused(f"registers thread-exit destructors ({len(calls)} calls of __cxa_thread_atexit): {calls[0]}")
    print(f"{os.path.basename(path)}: no thread-exit destructors")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--objdump", help="objdump to use (default: the MinGW one for the file's machine)")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args(argv)
    failed = 0
    for path in args.files:
        try:
            check_program(path, args.objdump)
        except (Refused, OSError) as e:
            failed += 1
            print(f"check_thread_exit: {os.path.basename(path)} refused: {e}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
