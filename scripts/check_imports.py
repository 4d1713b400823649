#!/usr/bin/env python3
"""Checks which DLLs Windows programs import.

A DLL a program imports is loaded before the program runs a single line, so
the program cannot restrict yet where it comes from: Windows looks for it in
the program's own folder first (a browser's download folder, where anyone's
version.dll may lie) unless it is one of the system's known DLLs, which are
always taken from the system folder. So Ashveil.exe and ShareletDll.dll
import only DLLs that every Windows from 7 to 11 lists as known DLLs, plus
common controls version 6, which the program's manifest binds side by side
(from the system's assembly store, never from the program's folder).
Everything else they load at run time from the system folder by full path.

Usage: check_imports.py [--objdump PROGRAM] FILE...
  FILE: a program (.exe, .dll) or a release package (.zip: each program in it).
The imports are read with binutils' objdump (-p) for the file's machine;
prints one line per program; exit 1 when any imports a DLL outside the set.
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import zipfile

# Known DLLs (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs)
# that Windows 7, 8, 8.1, 10 and 11 all have; ntdll.dll is mapped into every
# process by the system itself before anything is searched.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "comdlg32.dll", "difxapi.dll", "gdi32.dll", "imagehlp.dll", "imm32.dll",
    "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll", "ntdll.dll", "ole32.dll",
    "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "wldap32.dll", "ws2_32.dll",
}
# Imported through the manifest's side-by-side binding only.
SIDE_BY_SIDE = {"comctl32.dll": ("Microsoft.Windows.Common-Controls", "6.0.0.0")}

OBJDUMP = {0x14C: "i686-w64-mingw32-objdump", 0x8664: "x86_64-w64-mingw32-objdump"}


class Refused(Exception):
    pass


def machine_of(data):
    if data[:2] != b"MZ" or len(data) < 0x40:
        raise Refused("no Windows program (MZ header missing)")
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise Refused("no Windows program (PE signature missing)")
    return struct.unpack_from("<H", data, pe + 4)[0]


def binds_side_by_side(data, name, version):
    """Whether an embedded manifest names the assembly in a dependency."""
    for m in re.finditer(rb"<dependentAssembly>(.*?)</dependentAssembly>", data, re.S):
        identity = m.group(1)
        if re.search(rb'name\s*=\s*"' + re.escape(name.encode()) + rb'"', identity) and \
                re.search(rb'version\s*=\s*"' + re.escape(version.encode()) + rb'"', identity):
            return True
    return False


def imports_of(path, objdump):
    """The imported DLL names and whether the file has delay-load imports."""
    p = subprocess.run([objdump, "-p", path], capture_output=True, text=True)
    if p.returncode != 0:
        raise Refused(f"{objdump} -p failed: {p.stderr.strip()}")
    names = re.findall(r"^\s*DLL Name:\s*(\S+)\s*$", p.stdout, re.M)
    delay = re.search(r"^Entry d ([0-9a-fA-F]+) ([0-9a-fA-F]+) Delay Import Directory", p.stdout, re.M)
    if not re.search(r"^Entry 1 ", p.stdout, re.M):
        raise Refused(f"{objdump} printed no data directories")
    has_delay = bool(delay) and int(delay.group(1), 16) != 0
    return names, has_delay


def check_program(path, shown, objdump=None):
    with open(path, "rb") as f:
        data = f.read()
    machine = machine_of(data)
    tool = objdump or OBJDUMP.get(machine)
    if not tool:
        raise Refused(f"machine {machine:#x} unknown")
    names, has_delay = imports_of(path, tool)
    if not names:
        raise Refused("objdump listed no imports at all")
    refused = []
    for name in names:
        low = name.lower()
        if low in KNOWN_DLLS:
            continue
        if low in SIDE_BY_SIDE and binds_side_by_side(data, *SIDE_BY_SIDE[low]):
            continue
        refused.append(name)
    if has_delay:
        refused.append("(delay-load imports)")
    print(f"{shown}: imports {', '.join(names)}")
    if refused:
        raise Refused(f"imports outside the known DLLs: {', '.join(refused)}")


def programs_in(path, folder):
    """(file on disk, name to show) for each program a file stands for."""
    if not path.lower().endswith(".zip"):
        return [(path, path)]
    out = []
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            if info.filename.lower().endswith((".exe", ".dll")):
                target = os.path.join(folder, str(len(out)) + "_" + os.path.basename(info.filename))
                with z.open(info) as src, open(target, "wb") as dst:
                    dst.write(src.read())
                out.append((target, f"{path}:{info.filename}"))
    if not out:
        raise Refused(f"{path}: no program in the package")
    return out


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--objdump", help="objdump to use (default: the MinGW one for the file's machine)")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args(argv)
    failed = 0
    with tempfile.TemporaryDirectory() as folder:
        for path in args.files:
            try:
                for program, shown in programs_in(path, folder):
                    try:
                        check_program(program, shown, args.objdump)
                    except Refused as e:
                        failed += 1
                        print(f"check_imports: {shown} refused: {e}", file=sys.stderr)
            except (Refused, OSError, zipfile.BadZipFile) as e:
                failed += 1
                print(f"check_imports: {path} refused: {e}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
