"""Checks that a DLL exports exactly the given names, from `objdump -p` output.

Usage: check_exports.py OBJDUMP DLL NAME...
"""
import re
import subprocess
import sys


def main():
    objdump, dll, wanted = sys.argv[1], sys.argv[2], sorted(sys.argv[3:])
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    table = text.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) != 2:
        print("no export name table in", dll)
        return 1
    names = []
    for line in table[1].splitlines()[1:]:
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s*$", line)
        if not m:
            break
        names.append(m.group(1))
    names.sort()
    print("exports:", names)
    return 0 if names == wanted else 1


if __name__ == "__main__":
    sys.exit(main())
