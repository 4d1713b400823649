#!/usr/bin/env python3
"""Merges hyperfine's JSON exports of single-run rounds into one export.

bench/run.sh times its commands in rounds: each round runs every command once,
in turn, so that the programs compared alternate run by run and a change of the
machine's load during the timing falls on all of them alike. Each round is one
hyperfine call with --runs 1; this script puts the rounds' runs of each command
together and writes an export of the same shape as one hyperfine call's
(mean, stddev, median, min, max, user, system, times), which bench/report.py
reads.

    merge_rounds.py OUT.json ROUND.json [ROUND.json ...]
"""

import json
import statistics
import sys


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    out_path, rounds = argv[0], argv[1:]
    merged = {}  # command name -> {"times": [...], "user": [...], "system": [...]}
    order = []
    for path in rounds:
        with open(path, encoding="utf-8") as f:
            for r in json.load(f)["results"]:
                name = r["command"]
                if name not in merged:
                    merged[name] = {"times": [], "user": [], "system": [], "exit_codes": []}
                    order.append(name)
                m = merged[name]
                m["times"].extend(r["times"])
                # With one run per round, user and system are that run's own figures.
                m["user"].extend([r["user"]] * len(r["times"]))
                m["system"].extend([r["system"]] * len(r["times"]))
                m["exit_codes"].extend(r.get("exit_codes", []))
    results = []
    for name in order:
        m = merged[name]
        t = m["times"]
        results.append({
            "command": name,
            "mean": statistics.fmean(t),
            "stddev": statistics.stdev(t) if len(t) > 1 else None,
            "median": statistics.median(t),
            "user": statistics.fmean(m["user"]),
            "system": statistics.fmean(m["system"]),
            "min": min(t),
            "max": max(t),
            "times": t,
            "exit_codes": m["exit_codes"],
        })
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump({"results": results}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
