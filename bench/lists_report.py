#!/usr/bin/env python3
"""Turns the results of bench/lists.sh into a Markdown section.

Prints the section; with --doc, also puts it into that file between the lines
"<!-- bench-lists:begin -->" and "<!-- bench-lists:end -->" ("bench-lists-today"
for --shape today), leaving the rest of the file as it is.

The time goal: `ashveil --make-lists` at most half of the time of `7zz l -ba`
over the same packages one call at a time; on the client shaped like today's
(hundreds of smaller packages) at most a tenth.
"""

import argparse
import datetime
import json
import os
import platform
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import (compiler, cpu_model, debian_version, first_line, mem_total, ms,  # noqa: E402
                    package_version, relative, run)

GOALS = {"large": (0.5, "half"), "today": (0.1, "a tenth")}
MARKERS = {"large": "bench-lists", "today": "bench-lists-today"}


def seconds(s):
    return f"{s:.2f} s" if s >= 1 else ms(s)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--json", required=True)
    ap.add_argument("--shape", choices=sorted(GOALS), default="large")
    ap.add_argument("--all-items", type=int, default=0, help="items of all packages")
    ap.add_argument("--rss", type=int, required=True, help="peak resident KiB of the program")
    ap.add_argument("--packages", type=int, required=True)
    ap.add_argument("--items", type=int, required=True, help="items of one package, as 7zz lists them")
    ap.add_argument("--copies", type=int, required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--runs", type=int, required=True)
    ap.add_argument("--warmup", type=int, required=True)
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    for name in ("lists-cmd", "one-core-cmd", "l7-cmd"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--load", default="")
    ap.add_argument("--load-after", default="")
    ap.add_argument("--doc")
    args = ap.parse_args(argv)
    top = args.top
    goal, goal_text = GOALS[args.shape]
    BEGIN, END = f"<!-- {MARKERS[args.shape]}:begin -->", f"<!-- {MARKERS[args.shape]}:end -->"

    with open(args.json) as f:
        results = json.load(f)["results"]
    lists, one_core, l7 = results[0], results[1], results[2]
    folder = os.path.join(args.client, "res", "packages")
    # Hard links: the bytes a reader goes through, not the disk they take.
    pkg_bytes = sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))

    commit = run(["git", "rev-parse", "--short", "HEAD"], cwd=top) or "unknown"
    if run(["git", "status", "--porcelain", "--untracked-files=no", "--", "installer", "cmake",
            "CMakeLists.txt", "CMakePresets.json", ":(exclude)installer/*/tests"], cwd=top):
        commit += " with local changes to the program"
    ratio = lists["mean"] / l7["mean"]
    ratio_min = lists["min"] / l7["min"]

    out = []
    w = out.append
    now = datetime.datetime.now(datetime.timezone.utc)
    w(f"Measured {now:%Y-%m-%d %H:%M} UTC by `bench/lists.sh` ({args.warmup} warm-up and {args.runs} timed "
      f"rounds; each round runs every command once, in turn, with hyperfine).")
    w("")
    w("| | |")
    w("|---|---|")
    w(f"| machine | {cpu_model()}, {os.cpu_count()} cores, {mem_total()} RAM |")
    w(f"| system | {debian_version()}, Linux {platform.release()} |")
    w(f"| program | `ashveil` at commit {commit}, release build, {compiler(args.build)} |")
    w(f"| archive library in the program | `/usr/lib/p7zip/7z.so` from p7zip-full {package_version('p7zip-full')} |")
    w(f"| 7zz | {first_line(run(['7zz']))} (Debian 7zip {package_version('7zip')}) |")
    w(f"| hyperfine | {run(['hyperfine', '--version']) or 'unknown'} |")
    if args.load:
        w(f"| load average (1, 5, 15 min) | {args.load} before the timing, {args.load_after} after it "
          f"(the machine is shared with other builds and tests: other work adds noise) |")
    if args.shape == "today":
        w(f"| packages | {args.packages} of `make_client.py --preset today --packages {args.packages} --tanks 3`, "
          f"{args.all_items} items in all ({args.items} in `vehicles_level_08-part3.pkg`), "
          f"{pkg_bytes / 1e6:.0f} MB in all |")
    else:
        w(f"| packages | {args.packages}: the ten packages of `make_client.py --preset large --realistic`, each "
          f"{args.copies} times (hard links), {args.items} items each, {pkg_bytes / 1e9:.2f} GB in all |")
    w("")
    w("Commands (paths relative to the repository):")
    w("")
    w("```sh")
    w("# the program: locate the client, read every package's directory, write the three lists and the report")
    w(relative(args.lists_cmd, top))
    w("# the same on one processor core")
    w(relative(args.one_core_cmd, top))
    w("# 7zz listing the same packages, one call at a time")
    w(relative(args.l7_cmd, top))
    w("```")
    w("")
    w("| command | mean ± σ | median | min | max | user | system |")
    w("|---|---|---|---|---|---|---|")
    for r in results:
        w(f"| {r['command']} | {seconds(r['mean'])} ± {seconds(r['stddev'] or 0.0)} | {seconds(r['median'])} "
          f"| {seconds(r['min'])} | {seconds(r['max'])} | {seconds(r['user'])} | {seconds(r['system'])} |")
    w("")
    w(f"- **Ratio `ashveil --make-lists` / `7zz l -ba` one call at a time: {ratio:.3f}** on the means "
      f"({ratio_min:.3f} on the fastest runs).")
    w(f"- On one core the program takes {one_core['mean'] / lists['mean']:.2f} times as long as with its "
      f"{os.cpu_count()} reading threads on {os.cpu_count()} cores.")
    w(f"- Peak memory (Maximum resident set size from `/usr/bin/time -v`): {args.rss / 1024:.1f} MiB.")
    w(f"- Goal, at most {goal_text} of the time of `7zz l -ba` one call at a time: "
      f"**{'met' if ratio <= goal else 'not met'}** ({ratio:.3f}).")
    section = "\n".join(out) + "\n"
    sys.stdout.write(section)

    if args.doc:
        with open(args.doc, encoding="utf-8") as f:
            text = f.read()
        if BEGIN not in text or END not in text:
            raise SystemExit(f"{args.doc} has no {BEGIN} ... {END} block")
        head, rest = text.split(BEGIN, 1)
        _, tail = rest.split(END, 1)
        with open(args.doc, "w", encoding="utf-8") as f:
            f.write(head + BEGIN + "\n" + section + END + tail)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
