#!/usr/bin/env python3
"""Turns the results of bench/run.sh into a Markdown section.

Prints the section; with --doc, also puts it into that file between the lines
"<!-- bench:begin -->" and "<!-- bench:end -->" (with --realistic,
"<!-- bench-realistic:begin -->" and "<!-- bench-realistic:end -->"), leaving
the rest of the file as it is.

The time goal is the installer's mean at most 0.35 times the mean of 7zz
extracting the same files one call at a time (the aim: 0.25; the earlier goal
was half); 7zz with several calls at once is shown beside it.
"""

import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys

GOAL_RATIO = 0.35
AIM_RATIO = 0.25
GOAL_RSS_KIB = 64 * 1024


def run(cmd, cwd=None):
    try:
        return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, check=False).stdout.strip()
    except OSError:
        return ""


def first_line(text):
    return text.splitlines()[0] if text else "unknown"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def mem_total():
    try:
        with open("/proc/meminfo") as f:
            kib = int(f.readline().split()[1])
        return f"{kib / 1024 / 1024:.1f} GiB"
    except (OSError, ValueError, IndexError):
        return "unknown"


def debian_version():
    try:
        with open("/etc/debian_version") as f:
            return "Debian " + f.read().strip()
    except OSError:
        return platform.platform()


def package_version(name):
    return run(["dpkg-query", "-W", "-f=${Version}", name]) or "unknown"


def compiler(top_build):
    cache = os.path.join(top_build, "CMakeCache.txt")
    try:
        with open(cache) as f:
            m = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", f.read(), re.M)
        if m:
            return first_line(run([m.group(1), "--version"]))
    except OSError:
        pass
    return first_line(run(["c++", "--version"]))


def relative(text, top):
    return text.replace(top + "/", "")


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--json", required=True)
    ap.add_argument("--rss-installer", type=int, required=True)
    ap.add_argument("--rss-7zz", type=int, required=True)
    ap.add_argument("--jobs", type=int, required=True)
    ap.add_argument("--selected", type=int, required=True)
    ap.add_argument("--packages", type=int, required=True)
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--runs", type=int, required=True)
    ap.add_argument("--warmup", type=int, required=True)
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True, help="the release build folder")
    for name in ("install-cmd", "install-prep", "x7-cmd", "x7-seq-cmd", "x7-prep", "scan-cmd", "t7-cmd"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--load", default="", help="load averages (1, 5, 15 min) before the timing")
    ap.add_argument("--load-after", default="", help="load averages after the timing")
    ap.add_argument("--doc")
    ap.add_argument("--realistic", action="store_true", help="the fixture was made with --realistic")
    args = ap.parse_args(argv)
    top = args.top

    with open(args.json) as f:
        results = json.load(f)["results"]
    inst, par, seq = results[0], results[1], results[2]
    extra = results[3:]
    with open(args.manifest) as f:
        packages = json.load(f)["packages"]
    items = sum(len(v) for v in packages.values())
    files = sum(1 for v in packages.values() for i in v if not i["folder"])
    pkg_bytes = 0
    for rel in packages:
        try:
            pkg_bytes += os.path.getsize(os.path.join(args.client, *rel.split("/")))
        except OSError:
            pass

    commit = run(["git", "rev-parse", "--short", "HEAD"], cwd=top) or "unknown"
    # Only the program's own sources count: tests and documents do not change what is timed.
    if run(["git", "status", "--porcelain", "--untracked-files=no", "--", "installer", "cmake",
            "CMakeLists.txt", "CMakePresets.json", ":(exclude)installer/*/tests"], cwd=top):
        commit += " with local changes to the program"

    ratio_mean = inst["mean"] / par["mean"]
    ratio_min = inst["min"] / par["min"]
    ratio_seq = inst["mean"] / seq["mean"]
    ratio_seq_min = inst["min"] / seq["min"]
    time_ok = ratio_seq <= GOAL_RATIO
    rss_ok = args.rss_installer < GOAL_RSS_KIB

    out = []
    w = out.append
    now = datetime.datetime.now(datetime.timezone.utc)
    w(f"Measured {now:%Y-%m-%d %H:%M} UTC by `bench/run.sh` ({args.warmup} warm-up and {args.runs} timed "
      f"rounds; each round runs every command once, in turn, with hyperfine).")
    w("")
    w("| | |")
    w("|---|---|")
    w(f"| machine | {cpu_model()}, {os.cpu_count()} cores, {mem_total()} RAM |")
    w(f"| system | {debian_version()}, Linux {platform.release()} |")
    w(f"| installer | `ashveil` at commit {commit}, release build, {compiler(args.build)} |")
    w(f"| archive library in the installer | `/usr/lib/p7zip/7z.so` from p7zip-full {package_version('p7zip-full')} |")
    w(f"| 7zz | {first_line(run(['7zz']))} (Debian 7zip {package_version('7zip')}) |")
    w(f"| hyperfine | {run(['hyperfine', '--version']) or 'unknown'} |")
    if args.load:
        w(f"| load average (1, 5, 15 min) | {args.load} before the timing, {args.load_after} after it "
          f"(the machine is shared: other work adds noise) |")
    flags = "--preset large --realistic" if args.realistic else "--preset large"
    w(f"| fixture | `make_client.py {flags}`: {len(packages)} packages, {items} items "
      f"({files} files), {pkg_bytes / 1e6:.0f} MB |")
    w(f"| model files handled | {args.selected} in {args.packages} packages (the installer also writes 6 textures) |")
    w("")
    w("Commands (paths relative to the repository; each timed run is preceded by its preparation):")
    w("")
    w("```sh")
    w(f"# installer: all six items, unattended, into an empty res_mods folder")
    w(f"{relative(args.install_prep, top)}")
    w(f"{relative(args.install_cmd, top)}")
    w(f"# 7zz: the same model files, one 7zz call per package, {args.jobs} calls at a time")
    w(f"{relative(args.x7_prep, top)}")
    w(f"{relative(args.x7_cmd, top)}")
    w("# the same, one call at a time")
    w(f"{relative(args.x7_seq_cmd, top)}")
    if extra:
        w("# breakdown: the installer with lists whose fragment matches no item (opens every package")
        w("# and reads every item's folder flag and path, extracts nothing)")
        w(f"{relative(args.scan_cmd, top)}")
        w("# breakdown: 7zz decompressing and checking the same files without writing them")
        w(f"{relative(args.t7_cmd, top)}")
    w("```")
    w("")
    w("| command | mean ± σ | median | min | max | user | system |")
    w("|---|---|---|---|---|---|---|")
    for r in results:
        w(f"| {r['command']} | {ms(r['mean'])} ± {ms(r['stddev'] or 0.0)} | {ms(r['median'])} | {ms(r['min'])} "
          f"| {ms(r['max'])} | {ms(r['user'])} | {ms(r['system'])} |")
    w("")
    w(f"- **Ratio installer / 7zz one call at a time: {ratio_seq:.2f}** on the means "
      f"({ratio_seq_min:.2f} on the fastest runs); against 7zz {args.jobs} calls at a time: {ratio_mean:.2f} "
      f"({ratio_min:.2f} on the fastest runs).")
    w(f"- **Peak memory** (Maximum resident set size from `/usr/bin/time -v`, largest of three runs): "
      f"installer **{args.rss_installer / 1024:.1f} MiB**; one 7zz call {args.rss_7zz / 1024:.1f} MiB "
      f"(with {args.jobs} calls at a time, about {args.jobs} times that together).")
    if extra:
        scan, test = extra[0], extra[1]
        w(f"- Breakdown: opening the {args.packages} packages and reading every item's flag and path takes "
          f"{ms(scan['mean'])} of the installer's {ms(inst['mean'])} ({scan['mean'] / inst['mean'] * 100:.0f} %); "
          f"7zz needs {ms(test['mean'])} of its {ms(par['mean'])} without writing files.")
    w(f"- Goal, at most {GOAL_RATIO} × the time of 7zz one call at a time (aim {AIM_RATIO}): "
      f"**{'met' if time_ok else 'not met'}** ({ratio_seq:.2f}). "
      f"Goal, peak memory under 64 MiB: **{'met' if rss_ok else 'not met'}** "
      f"({args.rss_installer / 1024:.1f} MiB).")
    section = "\n".join(out) + "\n"
    sys.stdout.write(section)

    if args.doc:
        block = "bench-realistic" if args.realistic else "bench"
        BEGIN, END = f"<!-- {block}:begin -->", f"<!-- {block}:end -->"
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
