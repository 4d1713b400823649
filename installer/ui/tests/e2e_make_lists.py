#!/usr/bin/env python3
"""End-to-end runs of `--make-lists` on sample clients, natively or under wine64.

What the made CrashTanks.cfg must name is worked out here, independently of
the program: every .pkg below the client's res/packages/ is read with Python's
zipfile, and a package is listed when one of its items passes the CrashTanks
item condition (the model of e2e_install.py); a package zipfile cannot read
must be named in the report instead. An installation with the made list must
then write exactly the models of destroyed tanks of every readable package.

Uses the harness of e2e_install.py. Python standard library only.
"""

import argparse
import os
import re
import selectors
import shutil
import signal
import stat
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_install import (UNINSTALL_KEY, Harness, check, check_files, colour_args, expected_run, finish,  # noqa: E402
                         item_condition, load_pkg_list, make_prefix, models, read_tree, reg_text, run_named_cases)

MARKER = "# Ashveil --make-lists"
ADVICE = "# made from this client; run --make-lists again after a game update"
CRASH_COLOURS = {"DPT": "#AA0000", "ITS": "#00AA00", "CT": "#0000AA"}


def fold(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def read_packages(client):
    """The client's packages as zipfile reads them: (lines of the packages
    that hold a model of a destroyed tank, lines of the packages it cannot
    read, {item path with "/": package} of those models, the model folders
    outside vehicles/ per package)."""
    base = os.path.join(client, "res", "packages")
    listed, unreadable, crash, groups = [], [], {}, {}
    for dirpath, _, names in os.walk(base):
        for n in names:
            if not fold(n).endswith(".pkg"):
                continue
            path = os.path.join(dirpath, n)
            line = "res\\packages\\" + os.path.relpath(path, base).replace(os.sep, "\\")
            try:
                with zipfile.ZipFile(path) as zf:
                    infos = zf.infolist()
            except (zipfile.BadZipFile, OSError):
                unreadable.append(line)
                continue
            holds = False
            for i in infos:
                item = i.filename.replace("/", "\\")
                if i.is_dir() or not fold(item).endswith((".visual", ".visual_processed")):
                    continue
                if item_condition("CrashTanks", item):
                    holds = True
                    crash[i.filename] = line
                parts = item.split("\\")
                kind = "normal" if "\\normal\\" in fold(item) else "crash" if "\\crash\\" in fold(item) else None
                if kind and fold(parts[0]) != "vehicles":
                    g = groups.setdefault(line, {}).setdefault(fold("\\".join(parts[:2])), [0, 0])
                    g[0 if kind == "normal" else 1] += 1
            if holds:
                listed.append(line)
    order = lambda s: (fold(s), s)  # noqa: E731
    return sorted(listed, key=order), sorted(unreadable, key=order), crash, groups


def list_lines(path):
    """The package lines of a list as the program reads them."""
    return [line for line, fragments in load_pkg_list(path)]


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


def lists_client(h, name, *extra):
    """A client with destroyed tanks in some packages, none in others, an empty
    package, one that is no ZIP archive and two whose directories are broken;
    the program's folder without the generator's CrashTanks.cfg."""
    c = h.client(name, "--empty-archive", "--garbage-archive", "--damaged-directory", *extra)
    os.remove(os.path.join(c.prog, "CrashTanks.cfg"))
    return c


def make_lists(h, c, args, code):
    """Runs --make-lists; only the program's folder may change."""
    r = h.run(c, ["--make-lists", "--no-progress"] + args, target=c.prog)
    h.expect_exit(r, code)
    check(not read_tree(c.target), f"--make-lists installed files\n{r}")
    return r


def case_made_list_and_installation(h):
    """The list names exactly the packages that hold models of destroyed
    tanks, the report the ones that cannot be read (exit 3), and an
    installation with the list writes exactly those models."""
    c = lists_client(h, "make_and_install")
    listed, unreadable, crash, groups = read_packages(c.client)
    check(len(listed) == 2 and len(unreadable) == 3, f"fixture: {listed} {unreadable}")
    r = make_lists(h, c, h.path_words("--wot-path", c.client), 3)

    list_path = os.path.join(c.prog, "CrashTanks.cfg")
    check(list_lines(list_path) == listed, f"listed {list_lines(list_path)}, expected {listed}")
    text = read_text(list_path)
    check(text.startswith(MARKER + " CrashTanks.cfg\r\n") and ADVICE + "\r\n" in text, f"header\n{text}")
    check("client v.0.9.15.1 build 582," in text, f"client version in the header\n{text}")
    check(all(load_pkg_list(list_path)[k][1] == [] for k in range(len(listed))), "file lines in the list")
    check(not os.path.exists(list_path + ".new"), "a .new list beside a list the program may replace")

    report = read_text(os.path.join(c.prog, "lists-report.txt"))
    for line in unreadable:
        check(f"\r\n  {line}: " in report, f"{line} not named in the report\n{report}")
    for line in listed:
        check(re.search(rf"^  {re.escape(line)}  \d+ model files", report, re.M), f"{line} in the report\n{report}")
    check(groups, "the fixture has model folders outside vehicles")
    for line, folders in groups.items():
        for folder, (normal, crashed) in folders.items():
            pattern = (rf"\r\n{re.escape(fold(line))}\r\n(  .*\r\n)*  {re.escape(folder)} +{normal + crashed} model files? "
                       rf"\({normal} normal, {crashed} crash\)\r\n")
            check(re.search(pattern, fold(report)), f"{line} {folder}: {normal} + {crashed}\n{report}")

    if not h.windows:
        lines = r.out.splitlines()
        total = len(os.listdir(os.path.join(c.client, "res", "packages")))
        check(f"The package list CrashTanks.cfg is written: 2 of {total} packages listed." in lines, f"summary\n{r}")
        check("3 packages could not be read (lists-report.txt names them)." in lines, f"summary\n{r}")
        check(r.err == "", f"nothing on standard error\n{r}")

    expected, reports, missing = expected_run(c, set(CRASH_COLOURS), CRASH_COLOURS)
    check(reports == 0 and missing == 0, "the made list names no package that fails")
    r = h.run(c, h.path_words("--wot-path", c.client) + colour_args(CRASH_COLOURS) + ["--no-progress"])
    h.expect_exit(r, 0)
    files = check_files(c, expected)
    readable_crash = {k for k, line in crash.items() if line in listed}
    check(models(files) == readable_crash,
          f"installed {len(models(files))} models, the packages hold {len(readable_crash)} of destroyed tanks")


def case_hand_written_list_kept(h):
    """A list the program did not make stays and the new one goes beside it as
    .new; a list it made is replaced, edits and all."""
    c = h.client("hand_written")
    listed, unreadable, _, _ = read_packages(c.client)
    check(not unreadable, "a client without faults")
    list_path = os.path.join(c.prog, "CrashTanks.cfg")
    with open(list_path, "rb") as f:
        hand = f.read()
    for _ in range(2):  # a second run replaces its own .new
        r = make_lists(h, c, h.path_words("--wot-path", c.client), 0)
        with open(list_path, "rb") as f:
            check(f.read() == hand, "the hand-written list changed")
        check(list_lines(list_path + ".new") == listed, "the new list")
        if not h.windows:
            check(any(line.startswith("CrashTanks.cfg was not made by this program and is kept. The new list is "
                                      f"CrashTanks.cfg.new: {len(listed)} of ") for line in r.out.splitlines()),
                  f"summary\n{r}")

    os.remove(list_path)
    make_lists(h, c, h.path_words("--wot-path", c.client), 0)
    check(list_lines(list_path) == listed, "the made list")
    with open(list_path, "ab") as f:
        f.write(b"res\\packages\\vehicles_level_99.pkg\r\n")
    r = make_lists(h, c, h.path_words("--wot-path", c.client), 0)
    check(list_lines(list_path) == listed, "a list the program made was not replaced")
    if not h.windows:
        check("The package list CrashTanks.cfg is written: " in r.out, f"summary\n{r}")


def case_client_not_located(h):
    """No WorldOfTanks.exe, or no client given (on Windows: none registered):
    exit 2, and the lists beside the program stay as they are."""
    c = h.client("lists_no_client", "--no-exe")
    before = read_tree(c.prog)
    table = [(h.path_words("--wot-path", c.client), "File WorldOfTanks.exe not found!"),
             ([], "No client given" if not h.windows else None),
             (["--wot-path="], None)]
    for args, message in table:
        r = make_lists(h, c, args, 2)
        check(read_tree(c.prog) == before, f"{args}: files beside the program changed")
        if message and not h.windows:
            check(message in r.err and r.out == "", f"{args}: message {message!r}\n{r}")
    r = make_lists(h, c, ["--no-error"] + h.path_words("--wot-path", c.client), 2)
    if not h.windows:
        check(r.err == "" and r.out == "", f"--no-error\n{r}")


def case_registered_client(h):
    """Windows: without --wot-path the client registered on the computer is used."""
    if not h.windows:
        return "Windows only (natively: --find)"
    c = lists_client(h, "registered")
    key = ("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
           "{1EAC1D02-C6AC-4FA6-9A44-96258C37C812RU}_is1")
    env = h.env({})

    def reg(*args):
        p = subprocess.run(h.runner + ["reg"] + list(args), env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=120)
        check(p.returncode == 0, f"reg {args}: {p.returncode}")

    reg("add", key, "/v", "InstallLocation", "/t", "REG_SZ", "/d", h.winpath(c.client) + "\\", "/f")
    try:
        make_lists(h, c, [], 3)
    finally:
        reg("delete", key, "/f")
    listed, _, _, _ = read_packages(c.client)
    check(list_lines(os.path.join(c.prog, "CrashTanks.cfg")) == listed, "the registered client's list")


def case_find(h):
    """Natively: --find locates the client in a Wine prefix for --make-lists too."""
    if h.windows:
        return "native only"
    c = lists_client(h, "lists_find")
    home = os.path.join(c.root, "home")
    os.makedirs(home)
    env = {"HOME": home, "WINEPREFIX": None, "XDG_CONFIG_HOME": None, "XDG_DATA_HOME": None}
    make_prefix(os.path.join(home, ".wine"), os.path.dirname(c.client),
                user_reg=UNINSTALL_KEY + '"InstallLocation"=' + reg_text(f"D:\\{os.path.basename(c.client)}\\")
                + "\n")
    r = h.run(c, ["--find", "--make-lists", "--no-progress"], target=c.prog, extra_env=env)
    h.expect_exit(r, 3)
    check(r.out.startswith("World of Tanks client found:\n"), f"the client is named first\n{r}")
    listed, _, _, _ = read_packages(c.client)
    check(list_lines(os.path.join(c.prog, "CrashTanks.cfg")) == listed, "the list of the client found")


def case_files_cannot_be_written(h):
    """Files that cannot be written beside the program: exit 1, the message
    names the folder (even with --no-error, as every error of exit 1), and no
    temporary file stays."""
    c = h.client("cannot_write")
    list_path = os.path.join(c.prog, "CrashTanks.cfg")
    os.remove(list_path)
    os.makedirs(list_path)  # kept: the list goes to .new ...
    os.makedirs(os.path.join(list_path + ".new", "inside"))  # ... which cannot be replaced
    before = sorted(os.listdir(c.prog))
    for extra in ([], ["--no-error"]):
        r = make_lists(h, c, extra + h.path_words("--wot-path", c.client), 1)
        check(sorted(os.listdir(c.prog)) == before, f"left in the program's folder: {sorted(os.listdir(c.prog))}")
        if not h.windows:
            check(r.err.startswith(f"The package lists cannot be written in the folder {c.prog}/: "), f"message\n{r}")


def case_progress_line(h):
    """Natively: the progress line counts the packages read, and --no-progress leaves it out."""
    if h.windows:
        return "native only (the window: test_make_lists_run)"
    c = h.client("progress_line")
    os.remove(os.path.join(c.prog, "CrashTanks.cfg"))
    listed, _, _, _ = read_packages(c.client)
    total = len(os.listdir(os.path.join(c.client, "res", "packages")))
    r = h.run(c, ["--make-lists"] + h.path_words("--wot-path", c.client), target=c.prog)
    h.expect_exit(r, 0)
    lines = r.out.splitlines()
    check(lines[0] == "Initialization..." and f"Reading packages: {total} of {total}" in lines, f"progress\n{r}")
    check(f"The package list CrashTanks.cfg is written: {len(listed)} of {total} packages listed." in lines,
          f"summary\n{r}")
    r = make_lists(h, c, h.path_words("--wot-path", c.client), 0)
    check(not any(line.startswith("Reading packages") for line in r.out.splitlines()), f"--no-progress\n{r}")


def case_fifos_are_refused_not_waited_for(h):
    """A FIFO named like a package, at CrashTanks.cfg beside the program, at
    --log and at the log's usual place: each is refused at once (a package
    that cannot be read, a list that is kept, a log that is not written) and
    the run ends; none of them is replaced or written to."""
    c = h.client("fifos")
    listed, unreadable, _, _ = read_packages(c.client)
    check(not unreadable, "a client without faults")
    os.mkfifo(os.path.join(c.client, "res", "packages", "zz.pkg"))
    list_path = os.path.join(c.prog, "CrashTanks.cfg")
    os.remove(list_path)
    os.mkfifo(list_path)
    log = os.path.join(c.root, "fifo.log")
    os.mkfifo(log)
    default = h.default_log()
    os.makedirs(os.path.dirname(default), exist_ok=True)
    aside = default + ".aside"
    if os.path.lexists(default):
        os.rename(default, aside)
    os.mkfifo(default)
    try:
        for args in (h.log_words(log), []):
            r = h.run(c, ["--make-lists", "--no-progress"] + h.path_words("--wot-path", c.client) + args,
                      target=c.prog, timeout=60)
            h.expect_exit(r, 3)
            for fifo in (list_path, log, default):
                check(stat.S_ISFIFO(os.lstat(fifo).st_mode), f"{fifo} is no FIFO any more")
            check(list_lines(list_path + ".new") == listed, "the new list beside the kept FIFO")
            report = read_text(os.path.join(c.prog, "lists-report.txt"))
            check(re.search(r"\r\n  res\\packages\\zz\.pkg: Cannot open file .*zz\.pkg\". It is a "
                            + (r"(device|pipe)" if h.windows else r"FIFO \(named pipe\)") + r", not a regular file\.\r\n",
                            report), f"zz.pkg in the report\n{report}")
            if not h.windows:
                check("CrashTanks.cfg was not made by this program and is kept." in r.out, f"summary\n{r}")
                # A log at its usual place that cannot be written costs no message.
                check(("It is a FIFO (named pipe), not a regular file." in r.err) == bool(args),
                      f"the log's message\n{r}")
    finally:
        os.remove(default)
        if os.path.lexists(aside):
            os.rename(aside, default)


def case_stop_signals_end_the_reading(h):
    """Natively: SIGINT or SIGTERM while the packages are read ends the run
    (exit 4) within a time limit and writes no list, with a FIFO named like a
    package among thousands of packages (a reader once waited in its open for
    ever, and the run with it)."""
    if h.windows:
        return "native only (the console's Ctrl+C: test_make_lists_run)"
    c = h.client("stop_signals")
    base = os.path.join(c.client, "res", "packages")
    first = sorted(n for n in os.listdir(base) if n.endswith(".pkg"))[0]
    # Hard links of one package: thousands of packages to read at no cost on disk.
    links = os.path.join(base, "zz_many")
    os.mkdir(links)
    for i in range(6000):
        os.link(os.path.join(base, first), os.path.join(links, f"p{i:04d}.pkg"))
    # First in the order the packages are read: a reader takes it at once.
    os.mkfifo(os.path.join(base, "0_fifo.pkg"))
    list_path = os.path.join(c.prog, "CrashTanks.cfg")
    with open(list_path, "rb") as f:
        kept = f.read()
    for sig in (signal.SIGINT, signal.SIGTERM):
        p = h.start(c, ["--make-lists"] + h.path_words("--wot-path", c.client))
        try:
            # The signal comes once some packages are read, the FIFO's turn past.
            lines, deadline = [], time.monotonic() + 60
            with selectors.DefaultSelector() as sel:
                sel.register(p.stdout, selectors.EVENT_READ)
                while not lines or not (re.match(r"Reading packages: [1-9]", lines[-1]) or lines[-1] == ""):
                    check(sel.select(deadline - time.monotonic()), f"no line about the reading in time: {lines}")
                    lines.append(p.stdout.readline().decode("utf-8", "replace"))
            check(lines[-1] != "", f"no line about the reading: {lines}")
            p.send_signal(sig)
            r = finish(p, 30)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        h.expect_exit(r, 4)
        with open(list_path, "rb") as f:
            check(f.read() == kept, f"{signal.Signals(sig).name}: the list was written")
        for name in (list_path + ".new", os.path.join(c.prog, "lists-report.txt")):
            check(not os.path.exists(name), f"{signal.Signals(sig).name}: {name} written")


CASES = [case_made_list_and_installation, case_hand_written_list_kept, case_client_not_located,
         case_registered_client, case_find, case_files_cannot_be_written, case_progress_line,
         case_fifos_are_refused_not_waited_for, case_stop_signals_end_the_reading]


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--program", required=True, help="ashveil or Ashveil.exe")
    ap.add_argument("--runner", default="", help="prefix that runs the program (scripts/wine-run on win64)")
    ap.add_argument("--generator", required=True, help="scripts/fixtures/make_client.py")
    ap.add_argument("--library", required=True, help="the archive library file (7z.so or 7za.dll)")
    ap.add_argument("--work", required=True, help="scratch folder (replaced)")
    ap.add_argument("--only", help="run only cases whose name contains this text")
    args = ap.parse_args(argv)
    args.closer = ""
    if os.path.exists(args.work):
        shutil.rmtree(args.work)
    os.makedirs(args.work)
    h = Harness(args)
    cases = [(case.__name__[len("case_"):], case) for case in CASES]
    return run_named_cases(cases, h, args.only, args.work)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
