#!/usr/bin/env python3
"""The wizard of Ashveil.exe on the test display, driven by wizard_driver.exe.

Each case generates a sample client, puts the program beside its package
lists, lets the driver walk the wizard (it checks the window's texts, states
and pages itself and asks for screenshots) and then checks what was written:

  install_en, install_ru  a full installation; the same choices are then run
                          unattended on a copy of the client, and both
                          override folders must hold the same files
  keyboard_en, keyboard_ru  the whole wizard by keys alone (Enter, Tab,
                          Shift+Tab, arrows, a quoted path); in the English
                          run Trains.cfg names a package the client lacks,
                          whose report must belong to the wizard; the files
                          are those of the unattended run
  on_the_way              a client shaped like today's without lists: the
                          wizard makes them on its way and installs all six
                          items as the unattended run with hand-written lists
  skip                    choice 3 with only content\\tank_map.dds present
  exit, escape            Exit or Esc during the model step: the program ends,
                          with fewer files than a full run
  early_exit              Exit handled before the model step's first worker:
                          no worker, no file, no library copy left
  wrongpath_en/_ru        the client's folder and a path without the client:
                          the message, the page stays; Esc closes
  console_message         the unattended run's report belongs to its progress window
  badoptions              --help: the parse error report, then the wizard
  dpi                     LogPixels 144 in the prefix (restored afterwards):
                          both windows half as large again

Screenshots land in --shots. Needs ASHVEIL_XDISPLAY; without it every case is
skipped. Python standard library only.
"""

import argparse
import os
import pty
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_install as e2e  # noqa: E402
import run_on_display  # noqa: E402

WIZARD_COLOURS = {"DPT": "#FFFFFF", "ITS": "#123456", "CT": "#367EFF", "MEM": "#FFFFFF", "WCT": "#DD7744",
                  "DCT": "#FFFFFF"}
LOCALES = {"en": ("en_US.UTF-8", "1"), "ru": ("ru_RU.UTF-8", "0")}


class Gui:
    def __init__(self, args):
        self.args = args
        self.display = os.environ.get("ASHVEIL_XDISPLAY", "")
        self.runner = [r for r in args.runner.split(";") if r]
        self.h = e2e.Harness(argparse.Namespace(program=args.program, runner=args.runner, generator=args.generator,
                                                library=args.library, closer="", work=args.work))
        self.shots = args.shots

    def drive(self, c, scenario, lang, exe, timeout=600):
        """Runs the driver against the program copy of client c; returns its output."""
        locale, index = LOCALES[lang]
        program = self.h.winpath(os.path.join(c.prog, os.path.basename(self.h.program)))
        env = self.h.env({"DISPLAY": self.display, "LC_ALL": locale, "ASHVEIL_SHOTS": self.shots})
        before = self.h.temp_guids(c.tmp)
        for attempt in range(3):
            p = e2e.Started(self.runner + [self.args.driver, scenario, index, program, exe], env=env,
                            stdin=subprocess.DEVNULL, stderr=subprocess.STDOUT)
            ok = run_on_display.serve(self.shots, self.display, p, time.monotonic() + timeout)
            out = p.communicate()[0].decode("utf-8", "replace")
            # Under load Wine now and then fails to start a program at all (exit 1,
            # not a line printed): that start is tried once more, the driver's own
            # failures never are.
            # The same for a driver that got no display driver for its own
            # window (exit 5).
            if p.returncode == 5 and "no display driver" in out and attempt < 2:
                print(f"{scenario} {lang}: the driver got no display driver; once more", flush=True)
                time.sleep(2)
                continue
            if not (p.returncode == 1 and not out.strip()) or attempt:
                break
            print(f"{scenario} {lang}: the driver did not start (exit 1, no output); once more", flush=True)
        # Served requests go, or the next case's wrapper would take them again.
        for name in os.listdir(self.shots):
            if name.endswith(".request"):
                os.remove(os.path.join(self.shots, name))
        print(out.strip(), flush=True)
        e2e.check(ok and p.returncode == 0, f"{scenario} {lang}: driver exit {p.returncode}")
        left = self.h.temp_guids(c.tmp) - before
        return out, left

    def exe_of(self, c):
        return self.h.winpath(os.path.join(c.client, "WorldOfTanks.exe"))


def case_install(g, lang):
    # Earlier files, so the earlier-files page shows: English replaces them,
    # Russian removes the model files first.
    remove = lang == "ru"
    c = g.h.client("install_" + lang)
    e2e.write_tree(c.target, {"vehicles/old/Old.visual": b"old model", "content/keep.txt": b"kept",
                              "vehicles/ussr/T0001_Ussr_Tank/crash/Hull.visual_processed": b"stale"})
    pre = e2e.read_tree(c.target)
    twin = os.path.join(c.root, "twin")
    shutil.copytree(c.client, os.path.join(twin, "client"))
    log = g.h.default_log()
    log_size = os.path.getsize(log) if os.path.exists(log) else 0
    out, left = g.drive(c, "install-remove" if remove else "install", lang, g.exe_of(c))
    e2e.check("wizard client 657 x 467" in out, "the wizard's client area at 96 DPI")
    e2e.check(not left, f"library copy left: {left}")
    e2e.check("model step shows: Reading" not in out, "the packages read again though the lists fit")
    wizard = e2e.read_tree(c.target)

    # The unattended run with the same choices, on the untouched copy.
    twin_client = e2e.Client(c.root, os.path.join(twin, "client"), c.prog, c.manifest, c.manifest["version"])
    mode = ["--operational-mode=0"] if remove else []
    r = g.h.run(twin_client, g.h.path_words("--wot-path", twin_client.client) + mode +
                e2e.colour_args(WIZARD_COLOURS))
    g.h.expect_exit(r, 0)
    console = e2e.read_tree(twin_client.target)
    e2e.check(set(wizard) == set(console), "wizard and console files: " + e2e.diff_text(console, wizard))
    differ = sorted(k for k in console if console[k] != wizard[k])
    e2e.check(not differ, f"files differ from the unattended run: {differ[:5]}")
    expected, _, _ = e2e.expected_run(c, set(WIZARD_COLOURS), WIZARD_COLOURS, mode=0 if remove else 1, before=pre)
    e2e.check(("vehicles/old/Old.visual" in wizard) != remove, "earlier model file removed exactly with choice 0")
    e2e.check(set(expected) == set(wizard) and all(expected[k] == wizard[k] for k in expected),
              "files differ from the model: " + e2e.diff_text(expected, wizard))
    e2e.check(len(e2e.models(wizard)) >= 30, "too few model files")

    # The wizard keeps the same install record as the unattended run, and its block of the run log.
    def listed(client):
        files, backups, folders = e2e.parse_record(client.target)
        return ({k: v[:2] for k, v in files.items()}, sorted((b[0], b[1], b[4]) for b in backups), folders)

    e2e.check(listed(c) == listed(twin_client), "the wizard's install record differs from the unattended run's")
    e2e.check(bool(listed(c)[1]) != remove, "the replaced earlier model is kept exactly when it is not removed")
    with open(log, "rb") as f:
        f.seek(log_size)
        block = f.read().decode("utf-8").split("==== ")[1]
    for part in ("options: (none: the wizard)", "client: ", "target: ", "CrashTanks: ", "texture written: ",
                 "exit code: 0"):
        e2e.check(part in block, f"{part!r} missing in the wizard's log block:\n{block}")


def case_skip(g):
    c = g.h.client("skip")
    tex = os.path.join(c.target, "content", "tank_map.dds")
    os.makedirs(os.path.dirname(tex))
    with open(tex, "wb") as f:
        f.write(b"old")
    g.drive(c, "skip", "en", g.exe_of(c))
    files = e2e.read_tree(c.target)
    e2e.check(files == {"content/tank_map.dds": e2e.dds_bytes("#DD7744")},
              f"only the existing texture, in the picked colour: {sorted(files)}")


def case_keyboard(g, lang):
    # English: ignore files of the same names, Trains.cfg names a package the
    # client lacks (a missing list would be made on the way); Russian: remove
    # the earlier model files. Row 2 is typed as #00FF00.
    remove = lang == "ru"
    c = g.h.client("keyboard_" + lang)
    e2e.write_tree(c.target, {"vehicles/old/Old.visual": b"old model",
                              "vehicles/ussr/T0001_Ussr_Tank/crash/Hull.visual_processed": b"stale"})
    if not remove:
        with open(os.path.join(c.prog, "Trains.cfg"), "wb") as f:
            f.write(b"res\\packages\\not_in_this_client.pkg\r\n")
    pre = e2e.read_tree(c.target)
    _, left = g.drive(c, "keyboard", lang, g.exe_of(c))
    e2e.check(not left, f"library copy left: {left}")
    wizard = e2e.read_tree(c.target)
    colours = dict(WIZARD_COLOURS, ITS="#00FF00")
    expected, reports, missing = e2e.expected_run(c, set(colours), colours, mode=0 if remove else 2, before=pre)
    e2e.check(missing == 0 and reports == (0 if remove else 1), "the package the client lacks")
    e2e.check(set(expected) == set(wizard) and all(expected[k] == wizard[k] for k in expected),
              "files differ from the model: " + e2e.diff_text(expected, wizard))
    e2e.check(("vehicles/old/Old.visual" in wizard) != remove, "earlier model file removed exactly with choice 0")


def case_wotmod(g):
    """The wizard's package form after a loose install: the loose files go,
    the package holds what the unattended --wotmod run writes (the colours
    of the colour page's last pass)."""
    c = g.h.client("wotmod")
    twin = os.path.join(c.root, "twin")
    shutil.copytree(c.client, os.path.join(twin, "client"))
    whole = c.client
    r = g.h.run(c, g.h.path_words("--wot-path", c.client) + e2e.colour_args(WIZARD_COLOURS), target=whole)
    g.h.expect_exit(r, 0)
    _, left = g.drive(c, "wotmod", "en", g.exe_of(c))
    e2e.check(not left, f"library copy left: {left}")
    e2e.check(not e2e.read_tree(c.target), f"loose files left: {sorted(e2e.read_tree(c.target))[:5]}")
    folder = e2e.package_folder(c)
    names = sorted(os.listdir(folder))
    e2e.check(len(names) == 1 and names[0].startswith("ashveil.colours_") and names[0].endswith(".wotmod"),
              f"packages: {names}")
    wizard = e2e.read_package(os.path.join(folder, names[0]))
    e2e.check_package_recorded(g.h, c, os.path.join(folder, names[0]))

    twin_client = e2e.Client(c.root, os.path.join(twin, "client"), c.prog, c.manifest, c.manifest["version"])
    r = g.h.run(twin_client, g.h.path_words("--wot-path", twin_client.client) + ["--wotmod"] +
                e2e.colour_args(WIZARD_COLOURS), target=twin_client.client)
    g.h.expect_exit(r, 0)
    twin_folder = e2e.package_folder(twin_client)
    console = e2e.read_package(os.path.join(twin_folder, os.listdir(twin_folder)[0]))
    e2e.check(wizard == console, "wizard and console packages: " + e2e.diff_text(console, wizard))
    e2e.check(len(e2e.models(wizard)) >= 30, "too few model files")


def case_on_the_way(g):
    c = g.h.client("on_the_way", "--preset", "today")
    e2e.write_tree(c.target, {"vehicles/old/Old.visual": b"old model"})  # the earlier-files page shows
    hand = e2e.Client(c.root, os.path.join(c.root, "hand", "client"), os.path.join(c.root, "hand", "program"),
                      c.manifest, c.manifest["version"])
    shutil.copytree(c.client, hand.client)
    shutil.copytree(c.prog, hand.prog)
    for n in ("CrashTanks.cfg", "MapTanks.cfg", "Trains.cfg"):
        os.remove(os.path.join(c.prog, n))
    log = g.h.default_log()
    log_size = os.path.getsize(log) if os.path.exists(log) else 0
    out, left = g.drive(c, "install", "en", g.exe_of(c))
    e2e.check(not left, f"library copy left: {left}")
    total = len(c.manifest["packages"])
    e2e.check(re.search(rf"^model step shows: Reading packages: \d+ of {total}\r?$", out, re.M),
              f"the reading of the {total} packages in the model step's panel")
    with open(log, "rb") as f:
        f.seek(log_size)
        block = f.read().decode("utf-8")
    # Read once for all three lists, before the first modification's workers.
    e2e.check(block.count("package lists: making them") == 1 and "CrashTanks.cfg: missing" in block and
              re.search(r"package lists made in .*: CrashTanks\.cfg \d+, MapTanks\.cfg \d+, Trains\.cfg \d+ of "
                        r"\d+ packages", block), f"the wizard's log block:\n{block}")
    for n in ("CrashTanks.cfg", "MapTanks.cfg", "Trains.cfg"):
        with open(os.path.join(c.prog, n), "rb") as f:
            e2e.check(f.read().startswith(b"# Ashveil --make-lists " + n.encode()), f"{n} made on the way")
    wizard = e2e.read_tree(c.target)
    r = g.h.run(hand, g.h.path_words("--wot-path", hand.client) + e2e.colour_args(WIZARD_COLOURS))
    g.h.expect_exit(r, 0)
    console = e2e.read_tree(hand.target)
    e2e.check(wizard == console, "the wizard with lists made on the way and the unattended run with hand-written "
              "ones: " + e2e.diff_text(console, wizard))
    e2e.check(any(k.startswith("content/Railway/") for k in wizard) and
              any(k.startswith("content/MilitaryEnvironment/") for k in wizard), "map vehicles and trains")


def case_early_exit(g):
    c = g.h.client("early_exit")
    _, left = g.drive(c, "early-exit", "en", g.exe_of(c))
    e2e.check(not left, f"library copy left: {left}")
    e2e.check(not e2e.read_tree(c.target), f"files written: {sorted(e2e.read_tree(c.target))[:5]}")


def case_console_message(g):
    c = g.h.client("console_message")
    _, left = g.drive(c, "console-message", "en", g.exe_of(c))
    e2e.check(not left, f"library copy left: {left}")


def case_exit(g, scenario="exit"):
    c = e2e.medium_client(g.h, scenario)
    full = len(e2e.models(e2e.expected_run(c, {"DPT", "ITS", "CT"}, WIZARD_COLOURS)[0]))
    lengthen_lists(c)
    _, left = g.drive(c, scenario, "en", g.exe_of(c))
    for guid in left:  # workers still inside the library may keep the copy
        shutil.rmtree(os.path.join(g.h.wine_temp, guid), ignore_errors=True)
    written = e2e.read_tree(c.target)
    e2e.check(0 < len(e2e.models(written)) < full, f"stopped run wrote {len(e2e.models(written))} of {full}")
    e2e.check(not any(k.endswith(".dds") for k in written), "no texture after Exit")


def case_wrongpath(g, lang):
    c = g.h.client("wrongpath_" + lang)
    _, left = g.drive(c, "wrongpath", lang, g.exe_of(c))
    e2e.check(not left, f"library copy left: {left}")
    e2e.check(not os.path.exists(c.target) or not e2e.read_tree(c.target), "files written")


def wine_reg(g, *args):
    return subprocess.run(g.runner + ["reg"] + list(args), env=g.h.env({}), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)


def test_prefix():
    """The Wine prefix the tests run in, as scripts/wine-run finds it."""
    return os.environ.get("ASHVEIL_WINEPREFIX") or os.path.join(os.path.expanduser("~"), ".cache", "ashveil-wine")


# The colours the wizard offers when none is typed.
OFFERED_COLOURS = dict(WIZARD_COLOURS, ITS="#B0B0B0")


def case_found(g, how):
    """A client that today's launcher (its game file below %ProgramData%) or
    Steam (SteamPath, a realm folder of its library) installed: the search
    fills the path page with it, and Next on every page installs all six
    items there. Beside the launcher's file lie hostile ones (FIFOs, a
    terminal nobody types into, an endless device, a link loop, a file past
    the bound naming another client): none is waited on or taken. The entries
    go after the case."""
    closers = []
    if how == "launcher":
        c = g.h.client("found_launcher")
        center = os.path.join(test_prefix(), "drive_c", "ProgramData", "Wargaming.net")
        e2e.check(not os.path.exists(center), f"the test prefix holds a launcher's files: {center}")
        undo = lambda: shutil.rmtree(center, ignore_errors=True)
    else:
        c = g.h.client("found_steam", folder=os.path.join("Steam", "steamapps", "common", "World of Tanks"))
        undo = lambda: wine_reg(g, "delete", "HKCU\\Software\\Valve\\Steam", "/f")
    try:
        if how == "launcher":
            games = os.path.join(center, "GameCenter", "apps", "wot")
            os.makedirs(games)
            os.mkfifo(os.path.join(center, "GameCenter", "preferences.xml"))
            os.mkfifo(os.path.join(games, "A_FIFO"))
            master, slave = pty.openpty()
            closers += [master, slave]
            os.symlink(os.ttyname(slave), os.path.join(games, "B_TTY"))
            os.symlink("/dev/zero", os.path.join(games, "C_ZERO"))
            os.symlink("D_LOOP", os.path.join(games, "D_LOOP"))
            # Listed before the launcher's own file, and a client of the same
            # version: taken first if its bound were not kept.
            decoy = os.path.join(c.root, "decoy")
            os.makedirs(decoy)
            for name in ("WorldOfTanks.exe", "paths.xml", "version.xml"):
                shutil.copy2(os.path.join(c.client, name), decoy)
            with open(os.path.join(games, "E_HUGE"), "w", encoding="utf-8", newline="") as f:
                f.write(g.h.winpath(decoy) + "\r\n" + "x" * (64 * 1024))
            with open(os.path.join(games, "WOT.EU.PRODUCTION"), "w", encoding="utf-8", newline="") as f:
                f.write(g.h.winpath(c.client) + "\\\r\nWOT.EU.PRODUCTION\r\n")
        else:
            steam = os.path.join(c.root, "Steam")
            r = wine_reg(g, "add", "HKCU\\Software\\Valve\\Steam", "/v", "SteamPath", "/t", "REG_SZ", "/d",
                         g.h.winpath(steam).replace("\\", "/"), "/f")
            e2e.check(r.returncode == 0, f"reg add: {r}")
        _, left = g.drive(c, "found", "en", g.exe_of(c))
    finally:
        undo()
        for fd in closers:
            os.close(fd)
    e2e.check(not left, f"library copy left: {left}")
    files = e2e.read_tree(c.target)
    expected, _, missing = e2e.expected_run(c, set(OFFERED_COLOURS), OFFERED_COLOURS)
    e2e.check(missing == 0, "a list missing")
    e2e.check(set(expected) == set(files) and all(expected[k] == files[k] for k in expected),
              "files differ from the model: " + e2e.diff_text(expected, files))
    e2e.check(len(e2e.models(files)) >= 30, "too few model files")


def lengthen_lists(c):
    """Each package listed eight times: the run lasts long enough to be watched or stopped."""
    lists = os.path.join(c.prog, "CrashTanks.cfg")
    lines = [line for line, _ in e2e.load_pkg_list(lists)] * 8
    with open(lists, "w", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")


# Where Wine reads the screen's DPI: the user's key, then the machine's.
DPI_KEYS = [r"HKCU\Control Panel\Desktop", r"HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts"]


def case_dpi(g):
    c = e2e.medium_client(g.h, "dpi")
    lengthen_lists(c)
    saved = {}
    for key in DPI_KEYS:
        old = wine_reg(g, "query", key, "/v", "LogPixels").stdout.decode("utf-8", "replace")
        m = re.search(r"LogPixels\s+REG_DWORD\s+0x([0-9a-fA-F]+)", old)
        saved[key] = int(m.group(1), 16) if m else None
        wine_reg(g, "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", "144", "/f")
    try:
        out, left = g.drive(c, "dpi", "ru", g.exe_of(c))
    finally:
        for key, value in saved.items():
            if value is None:
                wine_reg(g, "delete", key, "/v", "LogPixels", "/f")
            else:
                wine_reg(g, "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(value), "/f")
    for guid in left:
        shutil.rmtree(os.path.join(g.h.wine_temp, guid), ignore_errors=True)
    # 657 x 467 and 482 x 144 at 96 DPI, times 1.5 (halves rounded up).
    e2e.check("wizard client 986 x 701" in out, "the wizard at 144 DPI")
    e2e.check("progress client 723 x 216" in out, "the progress window at 144 DPI")


def case_badoptions(g):
    c = g.h.client("badoptions")
    _, left = g.drive(c, "badoptions", "en", "--help")
    e2e.check(not left, f"library copy left: {left}")
    e2e.check(not e2e.read_tree(c.target), "files written")


CASES = {
    "badoptions": case_badoptions,
    "install_en": lambda g: case_install(g, "en"),
    "install_ru": lambda g: case_install(g, "ru"),
    "keyboard_en": lambda g: case_keyboard(g, "en"),
    "keyboard_ru": lambda g: case_keyboard(g, "ru"),
    "skip": case_skip,
    "wotmod": case_wotmod,
    "exit": case_exit,
    "escape": lambda g: case_exit(g, "escape"),
    "early_exit": case_early_exit,
    "on_the_way": case_on_the_way,
    "console_message": case_console_message,
    "wrongpath_en": lambda g: case_wrongpath(g, "en"),
    "wrongpath_ru": lambda g: case_wrongpath(g, "ru"),
    "dpi": case_dpi,
    "found_launcher": lambda g: case_found(g, "launcher"),
    "found_steam": lambda g: case_found(g, "steam"),
}


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--program", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--runner", default="")
    ap.add_argument("--generator", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--shots", required=True)
    ap.add_argument("--only", help="run only cases whose name contains this text")
    args = ap.parse_args(argv)
    if not os.environ.get("ASHVEIL_XDISPLAY"):
        print("skipped: no display (ASHVEIL_XDISPLAY)")
        return 0
    for d in (args.work, args.shots):
        if os.path.exists(d):
            shutil.rmtree(d)
        os.makedirs(d)
    g = Gui(args)
    return e2e.run_named_cases(list(CASES.items()), g, args.only, args.work)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
