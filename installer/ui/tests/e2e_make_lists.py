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
import struct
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
CRASH_SHADER_BYTES = b"shaders/std_effects/PBS_tank_crash.fx"
ALL_COLOURS = dict(CRASH_COLOURS, MEM="#AAAA00", WCT="#00AAAA", DCT="#AA00AA")
LISTS = ("CrashTanks.cfg", "MapTanks.cfg", "Trains.cfg")
# The words that make a railway object folder rolling stock (README).
ROLLING_STOCK = ("car", "wagon", "locomotive", "train", "tender", "hopper", "cistern")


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
        for other in ("MapTanks.cfg", "Trains.cfg"):  # the generator's, by hand too
            check(IsMade(os.path.join(c.prog, other + ".new")) and not IsMade(os.path.join(c.prog, other)),
                  f"{other}: kept, the new one beside it")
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
        p = h.start(c, ["--make-lists"] + h.path_words("--wot-path", c.client), pipes=True)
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


def expected_lists(client):
    """The three lists as this reading of the packages makes them:
    {list: [(package line, [fragments])]}, in the program's name order."""
    base = os.path.join(client, "res", "packages")
    out = {n: [] for n in LISTS}
    lines = []
    for dirpath, _, names in os.walk(base):
        for n in names:
            if n.endswith(".pkg"):
                path = os.path.join(dirpath, n)
                lines.append(("res\\packages\\" + os.path.relpath(path, base).replace(os.sep, "\\"), path))
    for line, path in sorted(lines, key=lambda t: (fold(t[0]), t[0])):
        try:
            with zipfile.ZipFile(path) as zf:
                infos = zf.infolist()
        except (zipfile.BadZipFile, OSError):
            continue
        crash, maps, rolling = False, False, {}
        for i in infos:
            item = i.filename.replace("/", "\\")
            if i.is_dir() or not fold(item).endswith((".visual", ".visual_processed")):
                continue
            crash |= item_condition("CrashTanks", item)
            if not item_condition("MapTanks", item):  # a normal or crash folder
                continue
            maps |= fold(item).startswith("content\\militaryenvironment\\")
            parts = item.split("\\")
            if fold(item).startswith("content\\railway\\") and len(parts) > 3 and parts[2]:
                if any(w in fold(parts[2]) for w in ROLLING_STOCK):
                    rolling.setdefault(fold(parts[2]), parts[2])
        if crash:
            out["CrashTanks.cfg"].append((line, []))
        if maps:
            out["MapTanks.cfg"].append((line, ["content\\MilitaryEnvironment\\"]))
        if rolling:
            out["Trains.cfg"].append((line, [f"content\\Railway\\{rolling[k]}\\" for k in sorted(rolling)]))
    return out


def decode_packed(data):
    """BigWorld's packed XML read independently of the generator: the element
    tree as (name, value bytes, children); also checks, for every texture
    property, that the byte four positions before "diffuseMap" is the length
    of "diffuseMap" and its path together (the patcher's rule)."""
    check(data[:4] == b"\x45\x4e\xa1\x62", "packed XML magic")
    pos, names = 5, []
    while data[pos] != 0:
        end = data.index(b"\0", pos)
        names.append(data[pos:end].decode("ascii"))
        pos = end + 1

    def block(at):
        count, own = struct.unpack_from("<HI", data, at)
        descs = [struct.unpack_from("<HI", data, at + 6 + 6 * k) for k in range(count)]
        start = at + 6 + 6 * count
        value = data[start:start + (own & 0xFFFFFFF)]
        children, begin = [], own & 0xFFFFFFF
        for idx, d in descs:
            end = d & 0xFFFFFFF
            if d >> 28 == 0:
                children.append((names[idx],) + block(start + begin))
            else:
                children.append((names[idx], data[start + begin:start + end], []))
                if names[idx] == "Texture" and value == b"diffuseMap":
                    check(data[start - 4] == end and end < 256, "length byte before diffuseMap")
            begin = end
        return value, children

    return block(pos + 1)


def readme_words():
    """The rolling-stock words as the README lists them."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "README.md"),
              encoding="utf-8") as f:
        text = " ".join(f.read().split())
    m = re.search(r"An object folder is rolling stock when its name holds one of the words (.*?), in any letter case",
                  text)
    check(m, "the README's sentence on rolling stock")
    return tuple(re.findall(r"`([^`]+)`", m.group(1)))


def today_client(h, name, *extra):
    """A client shaped like today's, its lists by hand beside the program."""
    return h.client(name, "--preset", "today", *extra)


def case_today_lists_against_zipfile(h):
    """On a client shaped like today's, --make-lists writes the three lists
    as an independent reading of its packages names them (the signal left
    out of Trains.cfg and named in the report), the same packages and
    fragments the generator wrote by hand; the model files are packed XML."""
    c = today_client(h, "today_lists")
    hand = {n: load_pkg_list(os.path.join(c.prog, n)) for n in LISTS}
    for n in LISTS:
        os.remove(os.path.join(c.prog, n))
    r = make_lists(h, c, h.path_words("--wot-path", c.client), 0)
    want = expected_lists(c.client)
    check(all(want[n] for n in LISTS), f"the fixture holds something for every list: {want}")
    for n in LISTS:
        made = load_pkg_list(os.path.join(c.prog, n))
        check(made == want[n], f"{n}: made {made}\nexpected {want[n]}")
        check(made == hand[n], f"{n}: made {made}\nby hand {hand[n]}")
        with open(os.path.join(c.prog, n), "rb") as f:
            check(f.read().startswith((MARKER + " " + n + "\r\n").encode()), f"{n}: header")
    trains = [f for _, fragments in want["Trains.cfg"] for f in fragments]
    check(not any("Semafor" in f or "Platform" in f for f in trains), f"no signal in Trains.cfg: {trains}")
    check(any("hd_rw_" in f for f in trains) and any(f.endswith("rw004_Carriage\\") for f in trains), trains)
    report = read_text(os.path.join(c.prog, "lists-report.txt"))
    # The program's words (its one table, as the report writes them), the README's and this test's agree.
    m = re.search(r"object folders whose names hold ([a-z, ]+) or ([a-z]+)\)", report)
    check(m and tuple(m.group(1).split(", ") + [m.group(2)]) == ROLLING_STOCK, f"the report's words\n{report}")
    check(readme_words() == ROLLING_STOCK, f"the README's words {readme_words()}")
    check(re.search(r"Railway folders left out of Trains\.cfg[^\r]*\r\n(  .*\r\n)*"
                    r"    content\\Railway\\rw012_MechSemafor\\  \d+ model files?\r\n", report), f"report\n{report}")
    if not h.windows:
        total = len(c.manifest["packages"])
        for n in LISTS:
            check(f"The package list {n} is written: {len(want[n])} of {total} packages listed." in r.out.splitlines(),
                  f"summary\n{r}")
    # The fixture's model files are what a real client presents.
    with zipfile.ZipFile(os.path.join(c.client, "res", "packages", "vehicles_level_08-part3.pkg")) as zf:
        hulls = [n for n in zf.namelist() if "/crash/lod4/" in n and n.lower().endswith("hull.visual_processed")]
        check(hulls, "crash hulls in lod4")
        value, children = decode_packed(zf.read(hulls[0]))
        check([n for n, _, _ in children] == ["node", "renderSet", "boundingBox"], f"elements {children}")
        text = zf.read(hulls[0])
        check(b"vehicles/american/crash_inside/crash_inside_AM.dds" in text and CRASH_SHADER_BYTES in text, "hull")


def case_today_install_on_the_way(h):
    """All six items on a client shaped like today's with no list beside the
    program: the lists are made on the way (the log says so) and the
    installation equals one with hand-written lists of the same packages and
    fragments, and the model's."""
    made = today_client(h, "today_on_the_way")
    for n in LISTS:
        os.remove(os.path.join(made.prog, n))
    logs = os.path.join(made.root, "logs")
    os.makedirs(logs)
    log = os.path.join(logs, "run.log")
    args = h.path_words("--wot-path", made.client) + colour_args(ALL_COLOURS)
    r = h.run(made, args + h.log_words(log), also=[made.prog, logs])
    h.expect_exit(r, 0)
    for n in LISTS:
        check(IsMade(os.path.join(made.prog, n)), f"{n} made on the way")
    with open(log, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    check("CrashTanks.cfg: missing" in text and re.search(r"package lists made in .*: CrashTanks\.cfg \d+, "
                                                           r"MapTanks\.cfg \d+, Trains\.cfg \d+ of 40 packages", text),
          f"run log\n{text}")
    if not h.windows:
        check("Reading packages: 40 of 40" in r.out.splitlines(), f"progress\n{r}")
    expected, reports, missing = expected_run(made, set(ALL_COLOURS), ALL_COLOURS, before={})
    check(reports == 0 and missing == 0, "model")
    on_the_way = check_files(made, expected)
    check(any(k.startswith("content/Railway/hd_rw_") for k in on_the_way), "hd rolling stock installed")
    check(not any("MechSemafor" in k for k in on_the_way), "the signal is left alone")
    check(any("MilitaryEnvironment" in k and "/havok/" in k for k in on_the_way), "havok folders of map vehicles")

    hand = today_client(h, "today_by_hand")
    r = h.run(hand, h.path_words("--wot-path", hand.client) + colour_args(ALL_COLOURS))
    h.expect_exit(r, 0)
    by_hand = read_tree(hand.target)
    check(by_hand == on_the_way, f"with hand-written lists: {len(by_hand)} files, on the way {len(on_the_way)}; "
          f"differ: {sorted(k for k in set(by_hand) | set(on_the_way) if by_hand.get(k) != on_the_way.get(k))[:5]}")


def IsMade(path):  # noqa: N802
    with open(path, "rb") as f:
        return f.read().startswith(MARKER.encode())


def set_client_version(c, version_text):
    path = os.path.join(c.client, "version.xml")
    with open(path, "rb") as f:
        text = f.read()
    with open(path, "wb") as f:
        f.write(re.sub(rb"<version>[^<]*</version>", b"<version> " + version_text.encode() + b" </version>", text))


def case_stale_list_made_again(h):
    """Lists made for a client that has since been updated are made again
    before the run; lists that fit the client are read as they are."""
    c = today_client(h, "stale")
    for n in LISTS:
        os.remove(os.path.join(c.prog, n))
    make_lists(h, c, h.path_words("--wot-path", c.client), 0)
    before = {n: read_text(os.path.join(c.prog, n)) for n in LISTS}
    check("client v.2.4.1.1 build 989," in before["Trains.cfg"], before["Trains.cfg"])
    args = h.path_words("--wot-path", c.client) + ["--WCT-mod=#123456"]
    r = h.run(c, args, also=[c.prog])
    h.expect_exit(r, 0)
    check(all(read_text(os.path.join(c.prog, n)) == before[n] for n in LISTS), "lists that fit were made again")
    if not h.windows:
        check(not any(line.startswith("Reading packages") for line in r.out.splitlines()), f"read again\n{r}")
    set_client_version(c, "v.2.4.2.0 #1001")
    r = h.run(c, args, also=[c.prog])
    h.expect_exit(r, 0)
    for n in LISTS:
        check("client v.2.4.2.0 build 1001," in read_text(os.path.join(c.prog, n)), f"{n} not made again")
    if not h.windows:
        check("Reading packages: 40 of 40" in r.out.splitlines(), f"progress\n{r}")
    expected, _, _ = expected_run(c, {"WCT"}, {"WCT": "#123456"}, before={})
    check_files(c, expected)


def read_only_runner(h, folder):
    """A prefix that runs the program with `folder` read-only, even for root
    (a read-only bind mount in a mount namespace of its own; under Wine the
    runner follows it, with a temporary folder of its own so that a
    wineserver starts inside the namespace); "chmod" for another user; None
    when the system offers no way."""
    if os.geteuid() != 0:
        return "chmod"
    probe = subprocess.run(["unshare", "-m", "sh", "-c", f"mount --bind -o ro '{folder}' '{folder}'"],
                           capture_output=True)
    if probe.returncode != 0:
        return None
    tmp = os.path.join(os.path.dirname(folder), "wine-tmp")
    os.makedirs(tmp, exist_ok=True)
    return ["unshare", "-m", "sh", "-c", f"mount --bind -o ro '{folder}' '{folder}' && TMPDIR='{tmp}' "
            "exec \"$0\" \"$@\""] + h.runner


def case_read_only_program_folder(h):
    """Where the program's folder cannot be written, the lists made on the way
    go to the user's own folder ($XDG_DATA_HOME/ashveil/lists/<client>/,
    %LOCALAPPDATA%\\Ashveil\\lists\\<client>\\) and are read from there the
    next time, without reading the packages again."""
    c = today_client(h, "read_only")
    for n in LISTS:
        os.remove(os.path.join(c.prog, n))
    how = read_only_runner(h, c.prog)
    if how is None:
        return "no way to make a folder read-only for this user here"
    if h.windows:
        data = os.path.join(os.path.dirname(h.default_log()), "lists")
        set_re = r"package lists made in C:\\users\\[^\\]+\\AppData\\Local\\Ashveil\\lists\\(client-[0-9a-f]{16})\\: "
    else:
        data = os.path.join(h.work, "data", "ashveil", "lists")
        set_re = r"package lists made in .*/ashveil/lists/(client-[0-9a-f]{16})/: "
    args = h.path_words("--wot-path", c.client) + ["--MEM-mod=#654321"]
    logs = os.path.join(c.root, "logs")
    os.makedirs(logs)
    saved = h.runner
    mine = None
    try:
        if how == "chmod":
            os.chmod(c.prog, 0o555)
        else:
            h.runner = how
        r = h.run(c, args + h.log_words(os.path.join(logs, "first.log")), also=[logs, os.path.join(c.root, "wine-tmp")])
        h.expect_exit(r, 0)
        first = read_text(os.path.join(logs, "first.log"))
        m = re.search(set_re, first)
        check(m and "package lists not written: " in first, f"first run\n{r}\n{first}")
        mine = os.path.join(data, m.group(1))
        r2 = h.run(c, args + ["--operational-mode=1"] + h.log_words(os.path.join(logs, "second.log")),
                   also=[logs, os.path.join(c.root, "wine-tmp")])
        h.expect_exit(r2, 0)
        check(not any(n.endswith(".cfg") for n in os.listdir(c.prog)), "lists beside the program")
        want = expected_lists(c.client)
        for n in LISTS:
            check(load_pkg_list(os.path.join(mine, n)) == want[n], f"{n} in {mine}")
        expected, _, _ = expected_run(c, {"MEM"}, {"MEM": "#654321"}, before={}, lists_dir=mine)
        check_files(c, expected)
    finally:
        h.runner = saved
        os.chmod(c.prog, 0o755)
        # Under Wine the user's folder is the test prefix's: a later run on this path would read it.
        if h.windows and mine:
            shutil.rmtree(mine, ignore_errors=True)
    second = read_text(os.path.join(logs, "second.log"))
    if not h.windows:
        check("Reading packages: 40 of 40" in r.out.splitlines(), f"first run\n{r}")
        check(not any(line.startswith("Reading packages") for line in r2.out.splitlines()), f"second run\n{r2}")
    # The second run finds them in the user's folder and reads nothing again.
    check("package lists" not in second, f"second run\n{r2}\n{second}")


CASES = [case_made_list_and_installation, case_hand_written_list_kept, case_client_not_located,
         case_registered_client, case_find, case_files_cannot_be_written, case_progress_line,
         case_fifos_are_refused_not_waited_for, case_stop_signals_end_the_reading,
         case_today_lists_against_zipfile, case_today_install_on_the_way, case_stale_list_made_again,
         case_read_only_program_folder]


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
