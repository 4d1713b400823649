#!/usr/bin/env python3
"""Runs a Windows GUI test on the test script's virtual display.

  run_on_display.py --runner R --shots DIR -- test.exe [arguments...]

DISPLAY is set from ASHVEIL_XDISPLAY (without it the test runs without a
display and skips what needs one). While the test runs, this script serves its
screenshot requests: the test writes DIR/<name>.request once its window is
shown, this script saves the whole screen to DIR/<name>.png with ImageMagick's
`import`, lists the X windows (`xwininfo -root -tree`) into DIR/<name>.done and
the test goes on. Python standard library only.
"""

import argparse
import os
import subprocess
import sys
import time


def serve(shots, display, proc, deadline):
    served = set()
    while proc.poll() is None:
        if time.monotonic() > deadline:
            proc.kill()
            print("run_on_display: the test did not end in time", flush=True)
            return False
        for name in os.listdir(shots):
            if not name.endswith(".request") or name in served:
                continue
            served.add(name)
            base = os.path.join(shots, name[:-len(".request")])
            env = dict(os.environ, DISPLAY=display)
            subprocess.run(["import", "-window", "root", base + ".png"], env=env, timeout=30,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, timeout=30, capture_output=True)
            with open(base + ".done.tmp", "wb") as f:
                f.write(tree.stdout)
            os.replace(base + ".done.tmp", base + ".done")
            print(f"run_on_display: saved {base}.png", flush=True)
        time.sleep(0.05)
    return True


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runner", default="", help="prefix that runs Windows programs (scripts/wine-run)")
    ap.add_argument("--shots", required=True, help="folder for the screenshots")
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("test", nargs=argparse.REMAINDER)
    args = ap.parse_args(argv)
    test = args.test[1:] if args.test and args.test[0] == "--" else args.test

    os.makedirs(args.shots, exist_ok=True)
    for name in os.listdir(args.shots):
        if name.endswith((".request", ".done", ".png")):
            os.remove(os.path.join(args.shots, name))
    env = dict(os.environ)
    display = env.get("ASHVEIL_XDISPLAY", "")
    if display:
        env["DISPLAY"] = display
        env["ASHVEIL_SHOTS"] = args.shots
    else:
        env.pop("DISPLAY", None)
    runner = [r for r in args.runner.split(";") if r]
    proc = subprocess.Popen(runner + test, env=env, stdin=subprocess.DEVNULL)
    ok = serve(args.shots, display, proc, time.monotonic() + args.timeout) if display else True
    code = proc.wait()
    return code if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
