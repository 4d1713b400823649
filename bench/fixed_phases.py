#!/usr/bin/env python3
"""Splits one traced run of the native program into the steps of its fixed cost.

Reads a trace written by `strace -f -ttt -o TRACE ashveil ...` and gives each
system call a step by the path it names: the archive library (its copy in the
temporary folder and the loading, or the system's 7z.so), the run log, the
client's files (locating the client, reading its version), the textures, the
install record, the package lists. A call that names none of them belongs to
the step of the call before it; the calls before the first named one are the
process start (exec, dynamic linking, static initialisation), the calls from
exit_group on the exit. Each call's step gets the time until the next call,
so the work a step does between its calls counts for it.

strace slows every call down: the times are those of the traced run. The
share of each step is the useful figure; the last column applies it to an
untraced time given with --wall-ms, which overstates the steps with many calls.

    fixed_phases.py TRACE --client DIR --target DIR --log FILE [--wall-ms MS]
"""

import argparse
import re
import sys

START = "process start (exec, dynamic linking, static init)"
LIBRARY = "archive library (copy, load, unload, removal)"
LOG = "run log (one open, write, close per line)"
CLIENT = "client (locate, read version)"
TEXTURES = "textures (six .dds files)"
RECORD = "install record"
LISTS = "package lists (read, none names a package)"
EXIT = "exit"

LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(.*)$")
GUID_FOLDER = re.compile(r"/\{[0-9A-Fa-f-]{36}\}")


def step_of(call, client, target, log):
    if call.startswith("execve("):
        return START  # its arguments name the client and the log
    if call.startswith("exit_group") or call.startswith("+++ exited"):
        return EXIT
    if "Ashveil-install-record" in call:
        return RECORD
    if ".dds" in call:
        return TEXTURES
    if log in call or "/etc/localtime" in call:
        return LOG
    if "7z.so" in call or GUID_FOLDER.search(call) or "/dev/urandom" in call or call.startswith("statfs("):
        return LIBRARY
    if ".cfg\"" in call or "/sys/devices/system/cpu/online" in call:
        return LISTS
    if target in call:
        return None  # the target folder: opened for a texture or the record alike
    if client in call:
        return CLIENT
    return None


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("trace")
    ap.add_argument("--client", required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--wall-ms", type=float)
    args = ap.parse_args(argv)
    client = args.client.rstrip("/")
    target = args.target.rstrip("/")

    events = []  # (time, step or None)
    with open(args.trace, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            if not m:
                continue
            events.append((float(m.group(2)), step_of(m.group(3), client, target, args.log)))
    if len(events) < 2:
        raise SystemExit(f"{args.trace}: no trace with timestamps (strace -f -ttt)")
    events.sort(key=lambda e: e[0])

    totals, order = {}, []
    current = START
    for (t, step), (t_next, _) in zip(events, events[1:]):
        if step is not None and current != EXIT:
            current = step
        if current not in totals:
            totals[current] = 0.0
            order.append(current)
        totals[current] += t_next - t
    total = events[-1][0] - events[0][0]
    calls = len(events)

    head = "| step | traced ms | share |" + (" est. untraced ms |" if args.wall_ms else "")
    print(head)
    print("|---|---|---|" + ("---|" if args.wall_ms else ""))
    for step in order:
        share = totals[step] / total if total > 0 else 0.0
        row = f"| {step} | {totals[step] * 1000:.2f} | {share * 100:.0f} % |"
        if args.wall_ms:
            row += f" {share * args.wall_ms:.2f} |"
        print(row)
    row = f"| whole run ({calls} calls traced) | {total * 1000:.2f} | 100 % |"
    if args.wall_ms:
        row += f" {args.wall_ms:.2f} |"
    print(row)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
