#!/usr/bin/env python3
"""End-to-end runs of the installer program on sample clients.

Each case builds a sample client with the project's generator in a scratch
folder, puts the program next to the generated package lists (it reads them
from its own folder), runs it with options and checks the exit code, the exact
files below the target folder, their bytes, what the program printed (natively)
and that the archive library copy it placed in the temporary folder is gone.

What the run must write is worked out here, independently of the program: the
package lists are read by their line rules, the packages' items are taken from
the generator's manifest, their bytes from the packages through Python's
zipfile, and the item conditions and byte patches of the three modifications
are applied by the small model below.

Natively the program is `ashveil`; on Windows builds it is Ashveil.exe, run
under wine64 through the runner prefix given by the build.

Python standard library only.
"""

import argparse
import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import json
import traceback
import zipfile

# ---------------------------------------------------------------------------
# What the installer must produce, from its rules.

TEXTS_EN = {
    "init": "Initialization...",
    "dds": "Creating a dds-file...",
    "visual": "Creating a visual-file...",
    "completion": "\u0421ompletion...",  # begins with a Cyrillic Es, as the program writes it
    "exe_not_found": "File WorldOfTanks.exe not found!",
    "client_info_failed": "Unable to get information about the client files!",
    "file_not_found": "File not found",
    "pkg_error": "When using one of the pkg-archive error occurred.",
    "parse_error": "Parse error at this position: ",
}

OPTIONS = ["no-progress", "no-error", "remove-mods", "wot-path", "mods-path", "operational-mode",
           "dpt-mod", "its-mod", "ct-mod", "mem-mod", "wct-mod", "dct-mod", "make-lists", "uninstall", "log",
           "wotmod"]
NATIVE_OPTIONS = OPTIONS + ["find"]
HELP_HINT = "Run 'ashveil --help' for the options."
# Natively the system's library (p7zip) comes first: cases about the copy of
# the embedded library turn it off.
EMBEDDED = {"ASHVEIL_IGNORE_SYSTEM_7Z": "1"}

# item, option, texture (relative, "/"), modification
ITEMS = [
    ("DPT", "--DPT-mod", "vehicles/tank_crash.dds", "CrashTanks"),
    ("ITS", "--ITS-mod", "vehicles/inside_crash.dds", "CrashTanks"),
    ("CT", "--CT-mod", "vehicles/track_crash.dds", "CrashTanks"),
    ("MEM", "--MEM-mod", "content/tank_map.dds", "MapTanks"),
    ("WCT", "--WCT-mod", "content/train_map.dds", "Trains"),
    ("DCT", "--DCT-mod", "content/train_crash.dds", "Trains"),
]
TEXTURE_OF = {item: tex for item, _, tex, _ in ITEMS}
MODIFICATIONS = [
    ("CrashTanks", "CrashTanks.cfg", {"DPT", "ITS", "CT"}),
    ("MapTanks", "MapTanks.cfg", {"MEM"}),
    ("Trains", "Trains.cfg", {"WCT", "DCT"}),
]

CRASH_SHADER = b"shaders/std_effects/PBS_tank_crash.fx"
TANK_SHADER = b"shaders/std_effects/PBS_tank.fx"
DIFFUSE = b"diffuseMap"

# The installer's own files in the target folder: its install record and the
# folder of the files it replaced.
RECORD = "Ashveil-install-record.txt"
BACKUP = "Ashveil-backup"

GUID_RE = re.compile(r"^\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$")


def normalize_colour(value):
    digits = [c for c in value if c in "0123456789abcdefABCDEF"]
    return "#" + "".join(digits[:6]) if len(digits) >= 6 else "#FFFFFF"


def dds_bytes(colour_text):
    """The 192-byte single-colour texture, built from the file layout."""
    r, g, b = (int(colour_text[i:i + 2], 16) for i in (1, 3, 5))
    header = struct.pack("<4s7I", b"DDS ", 124, 0x100F, 4, 4, 64, 0, 0) + bytes(44)
    header += struct.pack("<9I", 32, 0x40, 0, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0, 0x1000) + bytes(16)
    assert len(header) == 128
    return header + bytes([b, g, r, 0]) * 16


class ModelError(Exception):
    """What the program reports as a package error."""


def load_pkg_list(path):
    """[(package line, [fragments])] by the list file's line rules."""
    entries = []
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    for line in re.split(r"\r\n|\r|\n", text):
        t = line.strip("".join(chr(c) for c in range(33)))
        if not t or t.startswith("#"):
            continue
        cut = max(t.rfind("\\"), t.rfind(":"))
        dot = t.rfind(".")
        if dot > cut and t[dot:] == ".pkg":
            entries.append((t, []))
        elif line.startswith(" ") and entries:
            entries[-1][1].append(t)
    return entries


def contains_any(items, text):
    text = text.lower()
    return bool(text) and any(i and i.lower() in text for i in items)


def replace_bytes(d, pattern, repl, pad, all_):
    n, p = len(d), len(pattern)
    if n < 1 or p < 1:
        return False
    r = repl + bytes(p - len(repl)) if pad and len(repl) < p else repl
    pos, made = 0, False
    while pos < n - p - 1:
        if d[pos:pos + p] == pattern:
            if pos + len(r) > n:
                raise ModelError("replacement past the end")
            d[pos:pos + len(r)] = r
            made = True
            if not all_:
                break
            pos += len(r) - 1
        pos += 1
    return made


def rewrite_paths(d, new, inc_name=(), exc_name=(), inc_path=(), exc_path=()):
    n, m = len(d), len(DIFFUSE)
    if not d or not new:
        return False
    pos, made = 0, False
    while pos < n - m - 1:
        if d[pos:pos + m] == DIFFUSE:
            if pos < 4:
                raise ModelError("length before the data")
            length = d[pos - 4]
            if pos + length > n:
                raise ModelError("string past the end")
            s = bytes(d[pos:pos + length])
            rest = s[m:].replace(b"/", b"\\") if length > m else b""
            cut = max(rest.rfind(b"\\"), rest.rfind(b":"))
            name, folder = rest[cut + 1:].decode("latin-1"), rest[:cut + 1].decode("latin-1")
            included = (not inc_name and not inc_path) or contains_any(inc_name, name) or contains_any(inc_path, folder)
            excluded = bool(exc_name or exc_path) and (contains_any(exc_name, name) or contains_any(exc_path, folder))
            if included and not excluded:
                t = (DIFFUSE + new)[:length]
                d[pos:pos + length] = t + bytes(length - len(t))
                made = True
                pos += length - 1
        pos += 1
    return made


def part_kind(item_path):
    cut = max(item_path.rfind("\\"), item_path.rfind(":"))
    name = item_path[cut + 1:].lower()
    if not (name.endswith(".visual") or name.endswith(".visual_processed")):
        return 0
    for kind, word in ((1, "chassis"), (2, "hull"), (3, "gun"), (4, "turret")):
        if word in name:
            return kind
    return 0


def folder_kind(item_path):
    cut = max(item_path.rfind("\\"), item_path.rfind(":"))
    folder = item_path[:cut + 1].lower()
    for kind, word in ((1, "\\normal\\"), (2, "\\crash\\"), (3, "\\collision\\")):
        if word in folder:
            return kind
    return 0


def leaves_target(item_path):
    if not item_path or item_path[0] in "\\/" or ":" in item_path:
        return True
    return any(part.rstrip(". ") == "" and part.count(".") >= 2 for part in re.split(r"[\\/]", item_path))


def patch_item(mod, sel, path, read):
    """Runs the modification's steps on one item; (changed, bytes). read() extracts."""
    data = bytearray()

    def ensure():
        if not data:
            data.extend(read())

    pk, changed = part_kind(path), False
    if mod == "CrashTanks":
        if "DPT" in sel and pk in (2, 3, 4):
            ensure()
            if data:
                changed |= replace_bytes(data, CRASH_SHADER, TANK_SHADER, True, True)
                changed |= rewrite_paths(data, b"vehicles/tank_crash.dds", exc_name=["_inside"], exc_path=["_inside"])
        if "ITS" in sel and pk in (2, 4):
            ensure()
            changed |= rewrite_paths(data, b"vehicles/inside_crash.dds", inc_name=["_inside"])
        if "CT" in sel and pk == 1:
            ensure()
            changed |= rewrite_paths(data, b"vehicles/track_crash.dds", inc_name=["track"])
    elif mod == "MapTanks":
        ensure()
        changed |= rewrite_paths(data, b"content/tank_map.dds")
    else:
        if "WCT" in sel:
            ensure()
            changed |= rewrite_paths(data, b"content/train_map.dds", exc_name=["_crash"])
        if "DCT" in sel:
            ensure()
            changed |= rewrite_paths(data, b"content/train_crash.dds", inc_name=["_crash"])
    return changed, bytes(data)


def item_condition(mod, path):
    fk = folder_kind(path)
    if mod == "CrashTanks":
        return part_kind(path) != 0 and fk == 2
    return fk in (1, 2)


def run_package(mod, sel, client_dir, pkg_line, fragments, manifest, files, overwrite):
    """One worker: adds what it saves to files (relative path with "/" -> bytes).
    Returns False when it ends with a report."""
    rel = pkg_line.replace("\\", "/")
    pkg_path = os.path.join(client_dir, rel)
    if not os.path.isfile(pkg_path):
        return False
    try:
        zf = zipfile.ZipFile(pkg_path)
    except (zipfile.BadZipFile, OSError):
        return False
    with zf:
        items = manifest["packages"][rel]
        if [i["name"] for i in items] != zf.namelist():
            raise AssertionError(f"manifest and package disagree: {rel}")
        for item in items:
            if item["folder"]:
                continue
            path = item["name"].replace("/", "\\")
            listed = not fragments or contains_any(fragments, path)
            if not (listed and item_condition(mod, path)):
                continue
            if leaves_target(path):
                return False
            key = path.replace("\\", "/")
            if not overwrite and key in files:
                continue
            try:
                changed, data = patch_item(mod, sel, path, lambda: zf.read(item["name"]))
            except (zipfile.BadZipFile, ModelError, Exception):
                return False
            if changed and data:
                files[key] = data
    return True


def expected_run(c, sel, colours, mode=1, remove_mods=False, target=None, before=None, lists_dir=None):
    """Files below the target after a console run: {relative path: bytes}; and
    how many package reports and missing lists the run has."""
    target = target or c.target
    files = dict(before if before is not None else read_tree(target))
    overwrite = mode != 2
    if os.path.isdir(os.path.join(target, "content")) or os.path.isdir(os.path.join(target, "vehicles")):
        if mode == 0 or remove_mods:
            for tex in TEXTURE_OF.values():
                files.pop(tex, None)
            for key in list(files):
                top = key.split("/")[0]
                if top in ("content", "vehicles") and key.lower().endswith((".visual", ".visual_processed")):
                    del files[key]
            overwrite = True
            if remove_mods:
                return files, 0, 0
    for item in sel:
        files[TEXTURE_OF[item]] = dds_bytes(normalize_colour(colours[item]))
    reports = missing = 0
    for mod, list_name, items in MODIFICATIONS:
        if not sel & items:
            continue
        list_path = os.path.join(lists_dir or c.prog, list_name)
        if not os.path.isfile(list_path):
            missing += 1
            continue
        for pkg_line, fragments in load_pkg_list(list_path):
            if not run_package(mod, sel, c.client, pkg_line, fragments, c.manifest, files, overwrite):
                reports += 1
    return files, reports, missing


# ---------------------------------------------------------------------------
# File-system helpers.

def read_tree(root, own=False, live=False):
    """{relative path: bytes} below root; without the installer's own record
    and backups unless own is set. live: the installer is still writing, so a
    temporary file listed may be moved into place before it is opened."""
    out = {}
    if not os.path.isdir(root):
        return out
    for dirpath, dirs, names in os.walk(root):
        if not own and dirpath == root:
            dirs[:] = [d for d in dirs if d != BACKUP]
            names = [n for n in names if n != RECORD]
        for n in names:
            p = os.path.join(dirpath, n)
            try:
                with open(p, "rb") as f:
                    out[os.path.relpath(p, root).replace(os.sep, "/")] = f.read()
            except FileNotFoundError:
                if not live:
                    raise
    return out


def write_tree(root, files):
    for rel, data in files.items():
        p = os.path.join(root, *rel.split("/"))
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)


def snapshot(root, skip):
    """Everything below root but the folders in skip: {relative path: (kind, size, mtime)}."""
    out = {}
    skip = [os.path.abspath(s) for s in skip]
    for dirpath, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.abspath(os.path.join(dirpath, d)) not in skip]
        for d in dirs:
            out[os.path.relpath(os.path.join(dirpath, d), root)] = ("dir", 0, 0)
        for n in names:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            out[os.path.relpath(p, root)] = ("file", st.st_size, st.st_mtime_ns)
    return out


def empty_folders(root):
    out = []
    for dirpath, dirs, names in os.walk(root):
        if dirpath != root and not dirs and not names:
            out.append(os.path.relpath(dirpath, root))
    return out


def diff_text(expected, actual):
    missing = sorted(set(expected) - set(actual))
    extra = sorted(set(actual) - set(expected))
    lines = []
    if missing:
        lines.append(f"{len(missing)} missing, e.g. " + ", ".join(missing[:5]))
    if extra:
        lines.append(f"{len(extra)} unexpected, e.g. " + ", ".join(extra[:5]))
    return "; ".join(lines)


# ---------------------------------------------------------------------------
# The program under test.

class Started(subprocess.Popen):
    """A program whose standard output and error go to unnamed files, not pipes.

    Under Wine a program that opens a window starts the desktop's explorer.exe,
    which inherits the program's standard handles and lives on as long as any
    program uses that desktop: reading pipes to their end would wait for that
    process too, long after the program itself has ended. With files the
    program's own end is the end of its output."""

    def __init__(self, command, stderr=None, **kwargs):
        self._files = [tempfile.TemporaryFile()]
        if stderr != subprocess.STDOUT:
            self._files.append(tempfile.TemporaryFile())
        self._output = None
        super().__init__(command, stdout=self._files[0],
                         stderr=subprocess.STDOUT if len(self._files) == 1 else self._files[1], **kwargs)

    def communicate(self, input=None, timeout=None):  # noqa: A002 (Popen's own name)
        if self._output is None:
            self.wait(timeout)
            output = []
            for f in self._files:
                f.seek(0)
                output.append(f.read())
                f.close()
            self._output = (output + [None])[:2]
        return tuple(self._output)


def run_captured(command, timeout, **kwargs):
    """subprocess.run(command, capture_output=True, timeout=timeout), with the
    output in files (Started)."""
    p = Started(command, stdin=subprocess.DEVNULL, **kwargs)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise
    return subprocess.CompletedProcess(command, p.returncode, out, err)


class Failure(AssertionError):
    pass


def check(cond, text):
    if not cond:
        raise Failure(text)


class Result:
    def __init__(self, code, out, err, seconds):
        self.code, self.out, self.err, self.seconds = code, out, err, seconds

    def __repr__(self):
        return f"exit {self.code} after {self.seconds:.1f} s\n--- stdout\n{self.out}\n--- stderr\n{self.err}"


class Client:
    """A sample client and the program folder beside it."""

    def __init__(self, root, client, prog, manifest, version):
        self.root, self.client, self.prog, self.manifest = root, client, prog, manifest
        self.target = os.path.join(client, "res_mods", version)
        self.tmp = os.path.join(root, "tmp")


class Harness:
    def __init__(self, args):
        self.program = os.path.abspath(args.program)
        self.runner = [r for r in args.runner.split(";") if r] if args.runner else []
        self.windows = self.program.lower().endswith(".exe")
        self.generator = args.generator
        self.library = args.library
        self.closer = args.closer
        self.planted = getattr(args, "planted", "")
        self.importer = getattr(args, "importer", "")
        self.cmakelists = getattr(args, "cmakelists", "")
        self.work = os.path.abspath(args.work)
        self.python = sys.executable
        self.wine_temp = self.find_wine_temp() if self.windows else None
        self.counter = 0

    # -- set-up

    def find_wine_temp(self):
        """The unix folder behind GetTempPath of the test prefix."""
        env = self.env({})
        out = subprocess.run(self.runner + ["cmd", "/c", "echo %TEMP%"], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=60).stdout.decode("utf-8", "replace").strip()
        path = subprocess.run(self.runner + ["winepath.exe", "-u", out], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60).stdout.decode("utf-8", "replace").strip()
        check(out and os.path.isdir(path), f"temporary folder of the prefix not found ({out!r} -> {path!r})")
        return path

    def client(self, name, *gen_args, blank=False, folder=None):
        """Generates a client (lists beside the program copy) in a fresh scratch folder."""
        self.counter += 1
        root = os.path.join(self.work, f"{self.counter:02d}_{name}")
        if os.path.exists(root):
            shutil.rmtree(root)
        base = os.path.join(root, folder or "with blank") if blank or folder else root
        client, prog = os.path.join(base, "client"), os.path.join(root, "program")
        manifest_path = os.path.join(root, "manifest.json")
        os.makedirs(os.path.join(root, "tmp"))
        subprocess.run([self.python, self.generator, client, "--lists-dir", prog, "--manifest", manifest_path]
                       + list(gen_args), check=True, timeout=300)
        with open(manifest_path, encoding="utf-8") as f:
            manifest = json.load(f)
        program = os.path.join(prog, os.path.basename(self.program))
        try:
            os.link(self.program, program)
        except OSError:
            shutil.copy2(self.program, program)
        return Client(root, client, prog, manifest, manifest["version"])

    def path_words(self, option, path):
        """argv words of a path option: one word natively; under Wine an unquoted
        Windows path, split at its blanks (the reader grows it word by word)."""
        if not self.windows:
            return [f"{option}={path}"]
        return f"{option}={self.winpath(path)}".split(" ")

    @staticmethod
    def winpath(path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def env(self, extra):
        env = dict(os.environ)
        env["LC_ALL"] = "en_US.UTF-8"  # English messages
        # Natively the run log goes below the scratch folder, not the user's home.
        env["XDG_STATE_HOME"] = os.path.join(self.work, "state")
        # ... and the lists it makes where its own folder cannot be written.
        env["XDG_DATA_HOME"] = os.path.join(self.work, "data")
        env.pop("DISPLAY", None)  # under Wine a message box then returns at once
        env.update({k: v for k, v in extra.items() if v is not None})
        return env

    def default_log(self):
        """Where the program writes its run log without --log."""
        if not self.windows:
            return os.path.join(self.work, "state", "ashveil", "ashveil.log")
        env = self.env({})
        out = subprocess.run(self.runner + ["cmd", "/c", "echo %LOCALAPPDATA%"], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=60).stdout.decode("utf-8", "replace").strip()
        path = subprocess.run(self.runner + ["winepath.exe", "-u", out], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60).stdout.decode("utf-8", "replace").strip()
        check(out and os.path.isdir(path), f"local application-data folder not found ({out!r} -> {path!r})")
        return os.path.join(path, "Ashveil", "Ashveil.log")

    def log_words(self, path):
        return [f"--log={self.winpath(path) if self.windows else path}"]

    def temp_guids(self, tmp):
        folder = self.wine_temp if self.windows else tmp
        if not os.path.isdir(folder):
            return set()
        return {n for n in os.listdir(folder) if GUID_RE.match(n)}

    # -- running

    def start(self, c, args, tmpdir=None, extra_env=None, prog=None, pipes=False):
        """Starts the program of client c. pipes: its output comes through pipes
        the caller reads while it runs; else through files (Started)."""
        env = self.env(extra_env or {})
        for name, value in (extra_env or {}).items():
            if value is None:
                env.pop(name, None)
        if not self.windows:  # Wine finds its server through TMPDIR: leave it alone there
            env["TMPDIR"] = tmpdir or c.tmp
        program = os.path.join(prog or c.prog, os.path.basename(self.program))
        if pipes:
            return subprocess.Popen(self.runner + [program] + args, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=c.root)
        return Started(self.runner + [program] + args, env=env, stdin=subprocess.DEVNULL, cwd=c.root)

    def run(self, c, args, target=None, tmpdir=None, timeout=120, extra_env=None, prog=None, also=()):
        """Runs the program; checks that it wrote nothing outside the target
        (and the folders in `also`) and left no library copy in the temporary
        folder."""
        target = target or c.target
        tmp = tmpdir or c.tmp
        skip = [target, c.tmp] + list(also)
        before = snapshot(c.root, skip)
        guids = self.temp_guids(tmp)
        t0 = time.monotonic()
        p = self.start(c, args, tmpdir, extra_env, prog)
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            raise Failure(f"no exit within {timeout} s: {args}")
        r = Result(p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"),
                   time.monotonic() - t0)
        after = snapshot(c.root, skip)
        changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
        check(not changed, f"written outside the target: {changed[:5]}\n{r}")
        if self.windows:
            new = self.temp_guids(tmp) - guids
            check(not new, f"library copy left in {self.wine_temp}: {sorted(new)}")
        elif os.path.isdir(tmp):
            check(not os.listdir(tmp), f"left in TMPDIR: {os.listdir(tmp)}\n{r}")
        return r

    def expect_exit(self, r, code):
        check(r.code == code, f"expected exit {code}\n{r}")


# ---------------------------------------------------------------------------
# Checks shared by cases.

def colour_args(colours):
    return [f"{opt}={colours[item]}" for item, opt, _, _ in ITEMS if item in colours]


def check_files(c, expected, target=None):
    target = target or c.target
    actual = read_tree(target)
    check(set(actual) == set(expected), f"files below {target}: {diff_text(expected, actual)}")
    wrong = sorted(k for k in expected if actual[k] != expected[k])
    check(not wrong, f"{len(wrong)} files differ from the expected bytes, e.g. {wrong[:3]}")
    check(not empty_folders(target), f"empty folders left: {empty_folders(target)[:5]}")
    return actual


def check_native_output(h, r, out=None, err=None):
    """Natively: what the program printed. None means: anything."""
    if h.windows:
        return
    if out is not None:
        check(r.out == out, f"stdout should be {out!r}\n{r}")
    if err is not None:
        check(r.err == err, f"stderr should be {err!r}\n{r}")


def models(files):
    return {k for k in files if k.lower().endswith((".visual", ".visual_processed"))}


# ---------------------------------------------------------------------------
# Cases.

ALL_COLOURS = {
    "DPT": "red",          # only two hex digits (e, d): white
    "ITS": "0x00FF00",     # first six hex digits 0 0 0 F F 0
    "CT": "#12345",        # five digits: white
    "MEM": "#abcdef",      # letter case kept
    "WCT": "zz1a2B3cz",    # digits found anywhere
    "DCT": "#FF8000",
}


def case_full_install(h):
    """All six items with colour texts that need normalising."""
    c = h.client("full")
    sel = set(ALL_COLOURS)
    expected, reports, missing = expected_run(c, sel, ALL_COLOURS)
    check(reports == 0 and missing == 0, "the small client has no faults")
    r = h.run(c, h.path_words("--wot-path", c.client) + colour_args(ALL_COLOURS))
    h.expect_exit(r, 0)
    files = check_files(c, expected)
    check(len(models(files)) >= 30, f"too few model files: {len(models(files))}")

    # Textures, from the texts as the options gave them.
    for item, colour in (("DPT", "#FFFFFF"), ("ITS", "#000FF0"), ("CT", "#FFFFFF"), ("MEM", "#ABCDEF"),
                         ("WCT", "#1A2B3C"), ("DCT", "#FF8000")):
        data = files[TEXTURE_OF[item]]
        check(len(data) == 192 and data == dds_bytes(colour), f"{TEXTURE_OF[item]} is not {colour}")
    check(files["vehicles/inside_crash.dds"][128:132] == bytes([0xF0, 0x0F, 0x00, 0]), "0x00FF00 pixel")

    # A few files by hand: shader padded, references rewritten and padded, insides apart.
    hull = files["vehicles/ussr/T0001_Ussr_Tank/crash/Hull.visual_processed"]
    check(CRASH_SHADER not in hull, "crash shader left in a destroyed hull")
    check(TANK_SHADER + bytes(6) in hull, "tank shader not padded to the old length")
    check(b"crash_AM.dds" not in hull, "a destroyed-tank texture reference was not rewritten")
    old = b"vehicles/ussr/T0001_Ussr_Tank/T0001_Ussr_Tank_Hull_crash_AM.dds"
    new = b"diffuseMapvehicles/tank_crash.dds"
    check(new + bytes(len(DIFFUSE) + len(old) - len(new)) in hull, "hull texture reference not padded")
    check(b"diffuseMapvehicles/inside_crash.dds\0" in hull, "inside surface reference not rewritten")
    check(b"normalMapvehicles/ussr" in hull, "a reference that is no diffuse map changed")
    gun = files["vehicles/ussr/T0001_Ussr_Tank/crash/Gun_01.visual_processed"]
    check(b"diffuseMapvehicl\x01" not in gun and b"diffuseMapvehicl" in gun,
          "a short reference is cut to its old length")
    chassis = files["vehicles/ussr/T0001_Ussr_Tank/crash/Chassis.visual_processed"]
    check(chassis.count(b"diffuseMapvehicles/track_crash.dds\0") == 2, "track references of a chassis")
    normal = "vehicles/ussr/T0001_Ussr_Tank/normal/lod0/Hull.visual_processed"
    check(normal not in files, "a normal-folder tank model was written")
    check(not any("T0011" in k for k in files), "a tank the list does not name was written")
    check(not any("Buildings" in k for k in files), "a building was written")
    train = files["content/Railway/rw001_Wagon/crash/rw001_Wagon.visual_processed"]
    check(b"diffuseMapcontent/train_crash.dds" in train and b"diffuseMapcontent/train_map.dds" in train,
          "a destroyed wagon has crashed and whole references")

    if not h.windows:
        lines = r.out.splitlines()
        check(lines and lines[0] == TEXTS_EN["init"] and lines[-1] == TEXTS_EN["completion"],
              f"progress lines\n{r}")
        check(TEXTS_EN["dds"] in lines and any(l.startswith(TEXTS_EN["visual"] + " ") for l in lines),
              f"progress lines\n{r}")
        check_native_output(h, r, err="")


def case_selections(h):
    """Each modification with part of its items: only what those items change."""
    table = [
        ({"ITS": "#102030", "WCT": "#405060"}, "inside only; whole trains only"),
        ({"DPT": "#0000FF", "DCT": "#00FF00"}, "destroyed tanks; crashed trains only"),
        ({"CT": "#FFFF00", "MEM": "#FF00FF"}, "tracks; map vehicles"),
    ]
    for colours, what in table:
        c = h.client("sel_" + "_".join(sorted(colours)))
        expected, _, _ = expected_run(c, set(colours), colours)
        r = h.run(c, h.path_words("--wot-path", c.client) + colour_args(colours))
        h.expect_exit(r, 0)
        files = check_files(c, expected)
        check(models(files), f"{what}: no model written")
        if "ITS" in colours:
            hull = files["vehicles/ussr/T0001_Ussr_Tank/crash/Hull.visual_processed"]
            check(CRASH_SHADER in hull, "inside surfaces alone must keep the crash shader")
            check(not any(k.endswith("Gun_01.visual_processed") for k in files), "a gun changed for insides")
            wagon = files["content/Railway/rw001_Wagon/crash/rw001_Wagon.visual_processed"]
            check(b"_crash_AM.dds" in wagon, "whole trains alone must leave crashed references")
        if "DCT" in colours:
            check("content/Railway/rw001_Wagon/normal/lod0/rw001_Wagon.visual_processed" not in files,
                  "a whole wagon without crashed references was written")


def faulty_client(h, name):
    """A client with every kind of broken package, plus one package per
    escaping item name (each followed by a harmless item)."""
    c = h.client(name, "--empty-archive", "--damaged-archive", "--garbage-archive", "--missing-package",
                 "--escaping-names")
    names = ["../escape/crash/Hull.visual", "vehicles/../../../escape/crash/Hull.visual",
             "/abs/escape/crash/Hull.visual", "\\abs\\escape\\crash\\Hull.visual", "C:../escape/crash/Hull.visual",
             "C:/escape/crash/Hull.visual", "vehicles/escape/crash/ads:Hull.visual",
             "vehicles/x/. ./crash/Hull.visual"]
    with zipfile.ZipFile(os.path.join(c.client, "res", "packages", "vehicles_level_01.pkg")) as zf:
        hull = zf.read("vehicles/ussr/T0001_Ussr_Tank/crash/Hull.visual_processed")
    lines = []
    for k, name in enumerate(names):
        rel = f"res/packages/escape_{k}.pkg"
        safe = f"vehicles/germany/Safe_{k}/crash/Hull.visual"
        with zipfile.ZipFile(os.path.join(c.client, *rel.split("/")), "w") as zf:
            for item in (name, safe):
                info = zipfile.ZipInfo(item, (2015, 6, 1, 12, 0, 0))
                # Made on MS-DOS, as the game's packages are: a backslash in a
                # name is then a separator for the archive library too.
                info.create_system = 0
                zf.writestr(info, hull)
        c.manifest["packages"][rel] = [{"name": name, "folder": False}, {"name": safe, "folder": False}]
        lines.append(rel.replace("/", "\\"))
    with open(os.path.join(c.prog, "CrashTanks.cfg"), "ab") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode())
    return c, len(names)


def case_faulty_packages(h):
    """Broken packages and escaping item names: reported, nothing outside the
    target, every other package installed, exit 3."""
    c, escapes = faulty_client(h, "faults")
    colours = {"DPT": "#FF0000", "ITS": "#00FF00", "CT": "#0000FF", "MEM": "#FFFFFF"}
    expected, reports, _ = expected_run(c, set(colours), colours)
    # garbage, missing, damaged, the generator's escaping package and ours
    check(reports == 4 + escapes, f"model: {reports} reports")
    r = h.run(c, h.path_words("--wot-path", c.client) + colour_args(colours))
    h.expect_exit(r, 3)
    files = check_files(c, expected)
    check(any(k.startswith("vehicles/ussr/T0001") for k in files), "a sound package was not installed")
    check(any(k.startswith("vehicles/germany/Damaged_Tank/") for k in files),
          "items before the damaged one are kept")
    check(not any("Safe" in k or "escape" in k for k in files), "an item after an escaping one was written")
    outside = [p for p in (os.path.join(c.root, "escape"), os.path.join(c.client, "escape"),
                           os.path.join(c.client, "res_mods", "escape"), "/abs/escape") if os.path.exists(p)]
    check(not outside, f"escaped: {outside}")
    if not h.windows:
        check(r.err.count(TEXTS_EN["pkg_error"]) == reports, f"{reports} reports expected\n{r}")
        # Paths in the system's own form.
        for text in ("Message: Package not found!", "File: ../escape/crash/Hull.visual",
                     "File: vehicles/germany/Damaged_Tank/crash/Hull.visual_processed",
                     "Pkg: " + c.client + "/res/packages/vehicles_level_06.pkg"):
            check(text in r.err, f"report text {text!r} missing\n{r}")


def case_quiet_run(h):
    """no-progress and no-error: the same outcome, and nothing printed."""
    c, _ = faulty_client(h, "quiet")
    colours = {"DPT": "#123456", "WCT": "#654321"}
    # The missing list is made on the way, as quietly.
    os.remove(os.path.join(c.prog, "Trains.cfg"))
    before = read_tree(c.target)
    r = h.run(c, ["--no-progress", "--no-error"] + h.path_words("--wot-path", c.client) + colour_args(colours),
              also=[c.prog])
    h.expect_exit(r, 3)
    expected, reports, missing = expected_run(c, set(colours), colours, before=before)
    check(reports and missing == 0, "the quiet run has problems to hide")
    check_files(c, expected)
    check_native_output(h, r, out="", err="")


def stale_state():
    """Earlier files in a target: a model the run writes again, models it does
    not write, textures, and files that are no models."""
    return {
        "vehicles/ussr/T0001_Ussr_Tank/crash/Hull.visual_processed": b"earlier hull",
        "vehicles/old/T9/crash/Hull.VISUAL": b"earlier model, upper-case extension",
        "vehicles/old/T9/crash/Turret.visual_processed": b"earlier model",
        "vehicles/old/readme.txt": b"not a model",
        "content/old/deep/x.visual": b"earlier map model",
        "content/tank_map.dds": b"earlier texture",
        "vehicles/track_crash.dds": b"earlier texture",
    }


def case_operational_modes(h):
    """2 keeps existing files, 1 replaces them, 0 removes earlier models first."""
    colours = {"DPT": "#AA0000", "MEM": "#00AA00"}
    for mode in (2, 1, 0):
        c = h.client(f"mode{mode}")
        write_tree(c.target, stale_state())
        expected, _, _ = expected_run(c, set(colours), colours, mode=mode)
        r = h.run(c, h.path_words("--wot-path", c.client) + ["--operational-mode=%d" % mode]
                  + colour_args(colours))
        h.expect_exit(r, 0)
        files = check_files(c, expected)
        hull = files["vehicles/ussr/T0001_Ussr_Tank/crash/Hull.visual_processed"]
        check((hull == b"earlier hull") == (mode == 2), f"mode {mode}: existing model kept or replaced wrongly")
        check(("vehicles/old/T9/crash/Hull.VISUAL" in files) == (mode != 0), f"mode {mode}: earlier model")
        check(("vehicles/track_crash.dds" in files) == (mode != 0), f"mode {mode}: earlier texture")
        check(files["content/tank_map.dds"] == dds_bytes("#00AA00"), "texture written in every mode")
        check("vehicles/old/readme.txt" in files, "a file that is no model was removed")
        check((not os.path.exists(os.path.join(c.target, "content", "old"))) == (mode == 0),
              f"mode {mode}: emptied folders")


def case_remove_mods(h):
    """remove-mods removes and stops; with neither content nor vehicles it installs."""
    colours = {"DPT": "#AA0000", "WCT": "#00AA00"}
    c = h.client("remove")
    write_tree(c.target, stale_state())
    expected, _, _ = expected_run(c, set(colours), colours, remove_mods=True)
    r = h.run(c, ["--remove-mods"] + h.path_words("--wot-path", c.client) + colour_args(colours))
    h.expect_exit(r, 0)
    check_files(c, expected)
    check(set(expected) == {"vehicles/old/readme.txt"}, f"model: {sorted(expected)}")
    if not h.windows:
        check(TEXTS_EN["completion"] not in r.out and TEXTS_EN["dds"] not in r.out, f"installed\n{r}")

    c = h.client("remove_empty")
    write_tree(c.target, {"other/keep.txt": b"x"})
    expected, _, _ = expected_run(c, set(colours), colours)
    r = h.run(c, ["--remove-mods"] + h.path_words("--wot-path", c.client) + colour_args(colours))
    h.expect_exit(r, 0)
    files = check_files(c, expected)
    check("other/keep.txt" in files and len(models(files)) > 10, "remove-mods without model folders installs")


def case_mods_path(h):
    """mods-path: everything goes there (backslash appended), nothing to res_mods."""
    colours = {"DPT": "#AA0000", "MEM": "#00AA00", "DCT": "#0000AA"}
    c = h.client("mods_path")
    target = os.path.join(c.root, "other mods", "0.9.15.1")
    os.makedirs(target)
    expected, _, _ = expected_run(c, set(colours), colours, target=target)
    r = h.run(c, h.path_words("--wot-path", c.client) + h.path_words("--mods-path", target) + colour_args(colours),
              target=target)
    h.expect_exit(r, 0)
    check_files(c, expected, target=target)
    check(not read_tree(c.target), "written to the client's override folder")


def case_missing_list(h):
    """A missing list is made on the way from the client's packages (the
    hand-written ones beside it stay as they are); where there are no packages
    to make it from, the missing list is reported with its full path and the
    reason, the others run, exit 3."""
    colours = {"DPT": "#AA0000", "MEM": "#00AA00", "WCT": "#0000AA"}
    c = h.client("missing_list_made")
    os.remove(os.path.join(c.prog, "MapTanks.cfg"))
    kept = {n: open(os.path.join(c.prog, n), "rb").read() for n in ("CrashTanks.cfg", "Trains.cfg")}
    r = h.run(c, h.path_words("--wot-path", c.client) + colour_args(colours) + ["--no-progress"], also=[c.prog])
    h.expect_exit(r, 0)
    made = os.path.join(c.prog, "MapTanks.cfg")
    with open(made, "rb") as f:
        check(f.read().startswith(b"# Ashveil --make-lists MapTanks.cfg\r\n"), "the list made on the way")
    check(load_pkg_list(made) == [("res\\packages\\shared_content.pkg", ["content\\MilitaryEnvironment\\"])],
          f"made list {load_pkg_list(made)}")
    for n, data in kept.items():
        check(open(os.path.join(c.prog, n), "rb").read() == data and not os.path.exists(os.path.join(c.prog, n + ".new")),
              f"{n}: a hand-written list changed")
    expected, reports, missing = expected_run(c, set(colours), colours, before={})
    check(reports == 0 and missing == 0, "model: every list there")
    files = check_files(c, expected)
    check(any("MilitaryEnvironment" in k for k in files), "map models from the made list")

    for quiet in (False, True):
        c = h.client("missing_list" + ("_quiet" if quiet else ""))
        os.remove(os.path.join(c.prog, "MapTanks.cfg"))
        # No package to make the list from: the packages of the other lists
        # go too, their workers report.
        shutil.rmtree(os.path.join(c.client, "res", "packages"))
        expected, reports, missing = expected_run(c, set(colours), colours)
        check(missing == 1, "model: one missing list")
        r = h.run(c, (["--no-error"] if quiet else []) + h.path_words("--wot-path", c.client) + colour_args(colours))
        h.expect_exit(r, 3)
        check_files(c, expected)
        if quiet:
            check_native_output(h, r, err="")
        elif not h.windows:
            expected_text = (TEXTS_EN["file_not_found"] + " " + os.path.join(c.prog, "MapTanks.cfg") +
                             "\n\nThe package lists could not be made: no .pkg package was found in " +
                             os.path.join(c.client, "res", "packages") + "/")
            check(expected_text in r.err.replace("\\", "/"), f"message {expected_text!r}\n{r}")


def case_client_not_located(h):
    """Empty wot-path, no WorldOfTanks.exe, a folder that is no client: exit 2, nothing written."""
    ok = h.client("no_client")
    noexe = h.client("no_exe", "--no-exe")
    table = [
        (ok, ["--DPT-mod=#FF0000"], TEXTS_EN["client_info_failed"]),
        (ok, ["--wot-path=", "--DPT-mod=#FF0000"], TEXTS_EN["client_info_failed"]),
        (noexe, h.path_words("--wot-path", noexe.client) + ["--DPT-mod=#FF0000"], TEXTS_EN["exe_not_found"]),
        (noexe, ["--no-error"] + h.path_words("--wot-path", noexe.client) + ["--DPT-mod=#FF0000"], ""),
        (ok, h.path_words("--wot-path", ok.prog) + ["--DPT-mod=#FF0000"], None),
    ]
    if not h.windows:
        # Natively a value with blanks arrives quoted: taken without a look at the disk.
        table.append((ok, h.path_words("--wot-path", os.path.join(ok.root, "no such folder")) + ["--DPT-mod=#F00"], None))
    for c, args, message in table:
        r = h.run(c, args)
        h.expect_exit(r, 2)
        check(not read_tree(c.target), f"{args}: files written")
        if message is not None and not h.windows:
            check(message in r.err if message else r.err == "", f"{args}: message {message!r}\n{r}")


def case_no_usable_options(h):
    """No arguments, options that do not parse: Ashveil.exe opens its wizard
    (wizard_gui.py); natively the usage or the parse error with a hint to
    --help. Exit 5, nothing written."""
    if h.windows:
        return "Ashveil.exe opens the wizard (wizard_gui.py)"
    c = h.client("no_wizard")
    r = h.run(c, [])
    h.expect_exit(r, 5)
    check(r.err.startswith("Usage: ashveil ") and HELP_HINT in r.err and r.out == "", f"usage\n{r}")
    wot = h.path_words("--wot-path", c.client)
    table = [
        (["--bogus"], "--bogus"),
        (["-e", "--other=5", "x"], "--other=5 x"),
        (["--operational-mode=abc"] + wot, "--operational-mode=abc " + wot[0]),
        (wot + ["--dpt-mod=#00ff00", "--operational-mode=x"], "--operational-mode=x"),
        (wot + ["--operational-mode", "7 8"], "--operational-mode '7 8'"),
        (["-"], "-"),
    ]
    for args, excerpt in table:
        r = h.run(c, args)
        h.expect_exit(r, 5)
        check(not read_tree(c.target), f"{args}: files written")
        first = r.err.split("\n")[0]
        check(first == TEXTS_EN["parse_error"] + excerpt[:100], f"{args}: excerpt {excerpt!r}\n{r}")
        listed = re.findall(r"^--([a-z-]+)=?\t", r.err, re.M)
        check(listed == NATIVE_OPTIONS, f"option list {listed}")
        check(r.err.rstrip("\n").endswith(HELP_HINT) and r.out == "", f"{args}: hint\n{r}")


def case_help_and_version(h):
    """Natively: --help and -h show every option, the exit codes and where the
    lists are read; --version the program version and the library. Exit 0."""
    if h.windows:
        return "native only"
    c = h.client("help")
    for args in (["--help"], ["-h"], ["--dpt-mod=#FF0000", "--HELP"], ["--bogus", "-h"]):
        r = h.run(c, args)
        h.expect_exit(r, 0)
        check(r.out.startswith("Usage: ashveil ") and r.err == "", f"{args}\n{r}")
        for item, opt, _, _ in ITEMS:
            check(re.search(r"^  " + re.escape(opt) + r"=COLOUR +colour +- +\S", r.out, re.M), f"{opt} row\n{r.out}")
        for opt in ("--no-progress", "--no-error", "--remove-mods", "--make-lists", "--uninstall", "--find"):
            check(re.search(r"^  " + opt + r" +flag +off +\S", r.out, re.M), f"{opt} row\n{r.out}")
        check(re.search(r"^  --log=FILE +file +", r.out, re.M), f"log row\n{r.out}")
        check("run log $XDG_STATE_HOME/ashveil/ashveil.log\n" in r.out, f"where the log is\n{r.out}")
        check(re.search(r"^  --operational-mode=N +integer +1 ", r.out, re.M), f"integer row\n{r.out}")
        for code in range(6):
            check(re.search(rf"^  {code}  \S", r.out, re.M), f"exit code {code}\n{r.out}")
        check("program's folder: " + c.prog + "/" in r.out, f"list folder\n{r.out}")
        check(not read_tree(c.target), "files written")
    with open(h.cmakelists, encoding="utf-8") as f:
        version = re.search(r"project\(Ashveil VERSION ([0-9.]+)", f.read()).group(1)
    r = h.run(c, ["--version"])
    h.expect_exit(r, 0)
    check(r.out.startswith(f"ashveil {version}\n"), f"version {version}\n{r}")
    check("7-Zip archive library: /usr/lib/p7zip/7z.so (the system's library)" in r.out, f"library\n{r}")
    check(f"Run log: {h.default_log()}\n" in r.out, f"where the log is\n{r}")
    r = h.run(c, ["--version"], extra_env=EMBEDDED)
    check(f"7-Zip archive library: {c.tmp}/{{GUID}}/7z.so (the program's own copy" in r.out, f"copy\n{r}")


def case_hostile_words(h):
    """Natively: no byte of one argument word becomes part of another. The
    program in a folder named like options, and a value holding both quotes."""
    if h.windows:
        return "native only"
    colours = {"MEM": "#00AA00", "DPT": "#AA0000"}
    c = h.client("hostile_words")
    r = h.run(c, h.path_words("--wot-path", c.client) + colour_args(colours))
    h.expect_exit(r, 0)
    before = read_tree(c.target)
    check(len(models(before)) > 10, "first install")
    odd = os.path.join(c.root, 'a" --remove-mods "b')
    shutil.copytree(c.prog, odd)
    r = h.run(c, ["--wot-path", c.client, "--no-progress", "--no-error"], prog=odd)
    h.expect_exit(r, 0)
    check(read_tree(c.target) == before, "a run without items changed the installed files")
    # One word holding quotes and an option: all of it is the colour text.
    value = "x' \"y\" --remove-mods"
    expected, _, _ = expected_run(c, {"DPT"}, {"DPT": value})
    r = h.run(c, h.path_words("--wot-path", c.client) + ["--dpt-mod=" + value], prog=odd)
    h.expect_exit(r, 0)
    files = check_files(c, expected)
    check(files["vehicles/tank_crash.dds"] == dds_bytes("#FFFFFF"), "colour of the quoted word")
    check(set(models(before)) <= set(files), "the earlier model files were removed")


def case_folder_not_found(h):
    """Natively: a client folder that is not there is named; exit 2, nothing written."""
    if h.windows:
        return "native only"
    c = h.client("folder_not_found")
    missing = os.path.join(c.root, "nonexistent")
    for args, message in (([f"--wot-path={missing}", "--DPT-mod=#FF0000"], f"Client folder not found: {missing}\n"),
                          (["--wot-path", missing + " x", "--DPT-mod=#FF0000"], f"Client folder not found: {missing} x\n"),
                          ([f"--wot-path={missing}", "--no-error", "--DPT-mod=#FF0000"], "")):
        r = h.run(c, args)
        h.expect_exit(r, 2)
        check(r.err == message, f"{args}: message {message!r}\n{r}")
        check(not read_tree(c.target), f"{args}: files written")


def reg_text(text):
    """A string of Wine's registry text: backslash and quote escaped, the
    letter e of the path written as the hex escape Wine may use."""
    out = text.replace("\\", "\\\\").replace('"', '\\"')
    return '"' + out.replace("e", "\\x0065") + '"'


def make_prefix(folder, drive_target, user_reg="", system_reg=""):
    """A Wine prefix: drive_c, dosdevices (c: and d: links), registry files."""
    os.makedirs(os.path.join(folder, "drive_c"))
    os.makedirs(os.path.join(folder, "dosdevices"))
    os.symlink("../drive_c", os.path.join(folder, "dosdevices", "c:"))
    os.symlink(drive_target, os.path.join(folder, "dosdevices", "d:"))
    for name, body in (("user.reg", user_reg), ("system.reg", system_reg)):
        with open(os.path.join(folder, name), "w", encoding="ascii", newline="\n") as f:
            f.write("WINE REGISTRY Version 2\n;; All keys relative to \\\\User\n\n#arch=win64\n\n" + body)


UNINSTALL_KEY = ("[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\"
                 "{1EAC1D02-C6AC-4FA6-9A44-96258C37C812RU}_is1] 1700000000\n")
REPLAY_KEY = "[Software\\\\Classes\\\\.wotreplay\\\\DefaultIcon] 1700000000\n"


def case_find(h):
    """Natively: --find reads the Wine prefixes' registry files, lists what it
    finds and installs into the single client; none or several: exit 2."""
    if h.windows:
        return "native only"
    colours = {"DPT": "#AA0000", "MEM": "#00AA00"}
    c = h.client("find")
    home = os.path.join(c.root, "home")
    os.makedirs(home)
    env = {"HOME": home, "WINEPREFIX": None, "XDG_CONFIG_HOME": None, "XDG_DATA_HOME": None}
    parent = os.path.dirname(c.client)
    name = os.path.basename(c.client)

    r = h.run(c, ["--find"] + colour_args(colours), extra_env=env)
    h.expect_exit(r, 2)
    check("No World of Tanks client found" in r.err and "--wot-path" in r.err, f"none\n{r}")

    make_prefix(os.path.join(home, ".wine"), parent,
                user_reg=UNINSTALL_KEY + '"InstallLocation"=' + reg_text(f"D:\\{name}\\") + "\n")
    r = h.run(c, ["--find"], extra_env=env)
    h.expect_exit(r, 0)
    real = os.path.realpath(c.client) + "/"
    check(f"  {real}  (version " in r.out and "version unknown" not in r.out, f"listed\n{r}")
    check(os.path.join(home, ".wine") in r.out, f"prefix named\n{r}")
    check(not read_tree(c.target), "a listing wrote files")

    expected, _, _ = expected_run(c, set(colours), colours)
    r = h.run(c, ["--find", "--no-progress"] + colour_args(colours), extra_env=env)
    h.expect_exit(r, 0)
    check_files(c, expected)

    r = h.run(c, ["--find", f"--wot-path={c.client}"], extra_env=env)
    h.expect_exit(r, 5)

    # A second client, named by the replay association of a Lutris-style prefix.
    other = h.client("find_other")
    make_prefix(os.path.join(home, "Games", "world-of-tanks"), os.path.dirname(other.client),
                system_reg=REPLAY_KEY + "@=" + reg_text(f'"D:\\{os.path.basename(other.client)}\\WorldOfTanks.exe",0') + "\n")
    before = read_tree(c.target)
    r = h.run(c, ["--find", "--DPT-mod=#123456"], extra_env=env)
    h.expect_exit(r, 2)
    check(real in r.out and os.path.realpath(other.client) + "/" in r.out, f"both listed\n{r}")
    check("Several clients found: choose one with --wot-path." in r.err, f"several\n{r}")
    check(read_tree(c.target) == before and not read_tree(other.target), "files written with several clients")


def case_find_today(h):
    """Natively: --find finds a client that today's launcher installed into a
    prefix (its game file below ProgramData names the folder, no registry
    entry does), and one that Steam for Linux installed into a realm folder of
    its library, and installs into each."""
    if h.windows:
        return "native only"
    colours = {"DPT": "#AA0000", "MEM": "#00AA00", "WCT": "#0000AA"}
    env_of = lambda home: {"HOME": home, "WINEPREFIX": None, "XDG_CONFIG_HOME": None, "XDG_DATA_HOME": None}

    c = h.client("find_launcher")
    home = os.path.join(c.root, "home")
    prefix = os.path.join(home, ".wine")
    make_prefix(prefix, os.path.dirname(c.client))
    games = os.path.join(prefix, "drive_c", "ProgramData", "Wargaming.net", "GameCenter", "apps", "wot")
    os.makedirs(games)
    with open(os.path.join(games, "WOT.EU.PRODUCTION"), "w", encoding="utf-8", newline="") as f:
        f.write(f"D:\\{os.path.basename(c.client)}\r\nWOT.EU.PRODUCTION\r\n")
    r = h.run(c, ["--find"], extra_env=env_of(home))
    h.expect_exit(r, 0)
    real = os.path.realpath(c.client) + "/"
    check(f"  {real}  (version " in r.out and "launcher's game file WOT.EU.PRODUCTION" in r.out, f"listed\n{r}")
    expected, _, _ = expected_run(c, set(colours), colours)
    r = h.run(c, ["--find", "--no-progress"] + colour_args(colours), extra_env=env_of(home))
    h.expect_exit(r, 0)
    check_files(c, expected)

    steam_game = os.path.join("home", ".local", "share", "Steam", "steamapps", "common", "World of Tanks")
    s = h.client("find_steam", folder=steam_game)  # the client lies in the realm folder "client"
    home = os.path.join(s.root, "home")
    pfx = os.path.join(home, ".local", "share", "Steam", "steamapps", "compatdata", "1407200", "pfx")
    make_prefix(pfx, home)
    r = h.run(s, ["--find"], extra_env=env_of(home))
    h.expect_exit(r, 0)
    real = os.path.realpath(s.client) + "/"
    check(f"  {real}  (version " in r.out and f"Wine prefix {pfx}, Steam library" in r.out, f"listed\n{r}")
    expected, _, _ = expected_run(s, set(colours), colours)
    r = h.run(s, ["--find", "--no-progress"] + colour_args(colours), extra_env=env_of(home))
    h.expect_exit(r, 0)
    check_files(s, expected)


def raw_controls(text):
    """Characters of the program's output that a terminal could obey, or that
    stood for bytes that start no UTF-8 character (decoded as U+FFFD)."""
    return sorted({ch for ch in text if (ord(ch) < 0x20 and ch not in "\n\t") or 0x7F <= ord(ch) <= 0x9F
                   or ch == "\ufffd"})


def case_hostile_texts_are_escaped(h):
    """Natively: texts from client files and Wine prefixes reach the terminal
    with their control characters and invalid bytes escaped (\\x1b), and a
    list line of 100,001 invalid bytes is cut in its message like any other."""
    if h.windows:
        return "native only (Ashveil.exe shows message boxes)"
    c = h.client("hostile_texts")
    cfg = os.path.join(c.prog, "CrashTanks.cfg")
    with open(cfg, "ab") as f:
        f.write(b"\r\n" + b"\x80" * 100001 + b"\x1b[2J\x9b31m.pkg\r\n")
    r = h.run(c, h.path_words("--wot-path", c.client) + ["--DPT-mod=#AA0000"])
    h.expect_exit(r, 3)
    check(not raw_controls(r.out + r.err), f"raw control characters: {raw_controls(r.out + r.err)}\n{r.err[:2000]}")
    check("\\x80\\x80" in r.err and " [...] " in r.err and "\\x1b[2J\\x9b31m.pkg" in r.err,
          f"the package line is not shown cut and escaped\n{r.err[:3000]}")
    check(len(r.err) < 8000, f"{len(r.err)} characters on standard error")

    # --find: a prefix folder name and the client's version text with escape sequences.
    home = os.path.join(c.root, "home")
    os.makedirs(home)
    env = {"HOME": home, "WINEPREFIX": None, "XDG_CONFIG_HOME": None, "XDG_DATA_HOME": None}
    prefix_name = "wot\x1b]0;owned\x07\x1b[2J\nWorld of Tanks client found:"
    make_prefix(os.path.join(home, "Games", prefix_name), os.path.dirname(c.client),
                user_reg=UNINSTALL_KEY + '"InstallLocation"=' + reg_text(f"D:\\{os.path.basename(c.client)}\\") + "\n")
    version_xml = os.path.join(c.client, "version.xml")
    with open(version_xml, "rb") as f:
        text = f.read()
    with open(version_xml, "wb") as f:
        f.write(re.sub(rb"<version>[^<]*</version>", b"<version>v.1.0\x1b[31m\xc2\x9b #1</version>", text))
    r = h.run(c, ["--find"], extra_env=env)
    h.expect_exit(r, 0)
    check(not raw_controls(r.out + r.err), f"raw control characters: {raw_controls(r.out + r.err)}\n{r}")
    check("wot\\x1b]0;owned\\x07\\x1b[2J\\x0aWorld of Tanks client found:" in r.out, f"prefix not escaped\n{r}")
    check(r.out.count("World of Tanks client found:") == 2 and len(r.out.splitlines()) == 2,
          f"a line made by a folder name\n{r}")


def planted_markers(folder):
    """What a planted DLL in a folder left: "version.dll.loaded" when loaded,
    "version.dll.called-by-<module>" when that module called it (lower case:
    the loader spells the DLL's name as it was asked for)."""
    return sorted(n.lower() for n in os.listdir(folder) if re.search(r"\.(loaded|called-by-.*)$", n))


def case_planted_libraries(h):
    """Windows: a version.dll planted beside Ashveil.exe (a browser's download
    folder) is never used by the program, even where Wine is told to prefer a
    DLL found on disk over its own: the program imports only known DLLs and
    takes VERSION.dll from the system folder by full path. (Wine's own
    user32.dll imports and calls VERSION.dll, so under Wine the planted file
    is loaded into every windowed program; Windows' user32.dll is a known DLL
    whose imports come from the system folder. What is judged here is whether
    Ashveil.exe's own code calls it.)"""
    if not h.windows:
        return "Windows only"
    if not h.planted or not h.importer:
        return "no planted DLL given (--planted, --importer)"
    colours = {"DPT": "#AA0000", "MEM": "#00AA00"}
    overrides = {"WINEDLLOVERRIDES": "version=n,b"}
    # The planted DLL proves itself first: a program that imports VERSION.dll
    # loads and calls it.
    control = os.path.join(h.work, "planted_control")
    shutil.rmtree(control, ignore_errors=True)
    os.makedirs(control)
    shutil.copyfile(h.importer, os.path.join(control, "importer.exe"))
    shutil.copyfile(h.planted, os.path.join(control, "version.dll"))
    p = subprocess.run(h.runner + [os.path.join(control, "importer.exe")], env=h.env(overrides),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    check("version.dll.called-by-importer.exe" in planted_markers(control),
          f"the planted DLL was not used by a program that imports it (exit {p.returncode}): "
          f"{planted_markers(control)}")

    c = h.client("planted")
    shutil.copyfile(h.planted, os.path.join(c.prog, "version.dll"))
    expected, _, _ = expected_run(c, set(colours), colours)
    p = h.start(c, ["--no-progress"] + h.path_words("--wot-path", c.client) + colour_args(colours),
                extra_env=overrides)
    out, err = p.communicate(timeout=180)
    check(p.returncode == 0, f"exit {p.returncode}\n{err.decode('utf-8', 'replace')[-2000:]}")
    check_files(c, expected)
    check("version.dll.loaded" in planted_markers(c.prog), f"Wine did not even load it: {planted_markers(c.prog)}")
    check("version.dll.called-by-ashveil.exe" not in planted_markers(c.prog),
          f"Ashveil.exe called the planted version.dll: {planted_markers(c.prog)}")


def case_system_library(h):
    """Natively the system's p7zip library is used as it is: nothing is placed
    in the temporary folder, even where nothing could be."""
    if h.windows:
        return "native only"
    if not os.path.isfile("/usr/lib/p7zip/7z.so"):
        return "p7zip-full is not installed"
    colours = {"DPT": "#AA0000"}
    c = h.client("system_library")
    blocker = os.path.join(c.tmp, "not-a-folder")
    with open(blocker, "wb") as f:
        f.write(b"x")
    expected, _, _ = expected_run(c, set(colours), colours)
    r = h.run(c, h.path_words("--wot-path", c.client) + colour_args(colours), tmpdir=blocker)
    h.expect_exit(r, 0)
    check_files(c, expected)
    check(os.listdir(c.tmp) == ["not-a-folder"], f"temporary folder: {os.listdir(c.tmp)}")


def case_client_path_with_blanks(h):
    """A client folder with blanks: one argv word natively, unquoted words under Wine."""
    colours = {"DPT": "#AA0000", "DCT": "#0000AA"}
    c = h.client("blanks", blank=True)
    check(" " in c.client, "the client path has a blank")
    expected, _, _ = expected_run(c, set(colours), colours)
    args = h.path_words("--wot-path", c.client) + colour_args(colours)
    if h.windows:
        check(len(args) > 3, "the path reaches the program as several words")
    r = h.run(c, args)
    h.expect_exit(r, 0)
    check_files(c, expected)


def case_quoted_whole_option(h):
    """Windows: an argument with blanks arrives with the whole option in double
    quotes ("--wot-path=C:\\World of Tanks"), as Wine, PowerShell, .NET and
    Python pass it; a Cyrillic folder with blanks installs as usual."""
    if not h.windows:
        return "Windows only (the Linux program gets its words whole)"
    colours = {"DPT": "#AA0000", "MEM": "#0000AA"}
    c = h.client("quoted_option", folder="\u041c\u0438\u0440 \u0442\u0430\u043d\u043a\u043e\u0432 x")
    expected, _, _ = expected_run(c, set(colours), colours)
    # One argv word with blanks: Wine puts it in double quotes whole. Wine reads
    # the word in the locale's encoding: a UTF-8 one that exists on every host.
    r = h.run(c, ["--wot-path=" + h.winpath(c.client)] + colour_args(colours), extra_env={"LC_ALL": "C.UTF-8"})
    h.expect_exit(r, 0)
    check_files(c, expected)


def hostile_client(h, name, paths_xml=None):
    c = h.client(name)
    if paths_xml is not None:
        with open(os.path.join(c.client, "paths.xml"), "w") as f:
            f.write(paths_xml)
    return c


def case_paths_xml_outside_client(h):
    """A paths.xml whose override folder leads out of the client: not located,
    exit 2, nothing written anywhere, a message that names paths.xml."""
    for sep in ("/", "\\"):
        path = sep.join([".", "res_mods", "..", "..", "outside"])
        c = hostile_client(h, "paths_outside", f"<root><Paths><Path>{path}</Path></Paths></root>\n")
        r = h.run(c, h.path_words("--wot-path", c.client) + ["--DPT-mod=#FF0000", "--MEM-mod=#00FF00"])
        h.expect_exit(r, 2)
        check(not os.path.exists(os.path.join(c.root, "outside")), f"{path}: written outside the client")
        if not h.windows:
            check(TEXTS_EN["client_info_failed"] in r.err and "paths.xml" in r.err, f"message\n{r}")


def case_link_on_the_way_to_the_target(h):
    """A link at res_mods/<version> or at res_mods (one another user of a
    shared client could place): not located, exit 2, for an installation, the
    removal and the uninstall alike; nothing written or removed where it
    leads, and the message names the link. Under Wine the same Unix links
    reach the Windows program as reparse points."""
    for where in ("target", "res_mods"):
        c = h.client("link_at_" + where)
        outside = os.path.join(c.root, "outside")
        res_mods = os.path.dirname(c.target)
        there = {"content/theirs.visual": b"another user's model", "vehicles/x/crash/Hull.visual": b"theirs too"}
        if where == "target":
            write_tree(outside, there)
            shutil.rmtree(c.target, ignore_errors=True)
            os.makedirs(res_mods, exist_ok=True)
            os.symlink(outside, c.target)
            link = c.target
        else:
            write_tree(os.path.join(outside, os.path.basename(c.target)), there)
            shutil.rmtree(res_mods, ignore_errors=True)
            os.symlink(outside, res_mods)
            link = res_mods
        before = read_tree(outside)
        for args in (["--DPT-mod=#FF0000", "--MEM-mod=#00FF00"], ["--remove-mods"], ["--uninstall"],
                     ["--operational-mode=0", "--CT-mod=#0000FF"]):
            r = h.run(c, h.path_words("--wot-path", c.client) + args)
            h.expect_exit(r, 2)
            check(read_tree(outside, own=True) == before, f"{where} {args}: written or removed through the link")
            check(os.path.islink(link), f"{where}: the link itself was touched")
            if not h.windows:
                check(TEXTS_EN["client_info_failed"] in r.err and "leads through a link or junction: " + link in r.err,
                      f"{where} {args}: message\n{r}")


def case_paths_xml_hostile_override(h):
    """A NUL or another control character in paths.xml's override folder, or a
    folder of the client outside res_mods (its own res): not located, exit 2,
    also with --remove-mods (a NUL once made the removal recurse until the
    stack ran out); nothing written or removed anywhere, a message that names
    paths.xml."""
    table = [
        ("nul_remove", "./res_mods/../..\0x", ["--remove-mods"]),
        ("nul_install", "./res_mods/0.9.15.1\0/../../..", ["--DPT-mod=#FF0000"]),
        ("escape", "./res_mods/0.9.\x1b[2J15.1", ["--DPT-mod=#FF0000"]),
        ("res_install", "./res_mods/../res", ["--DPT-mod=#FF0000", "--MEM-mod=#00FF00"]),
        ("res_remove", "./res_mods/../res", ["--remove-mods"]),
    ]
    for name, path, args in table:
        c = hostile_client(h, "paths_" + name, f"<root><Paths><Path>{path}</Path></Paths></root>\n")
        # Model files where a run gone astray would write or delete.
        astray = {"vehicles/x/crash/Hull.visual": b"the client's own", "content/y.visual": b"the client's own"}
        write_tree(os.path.join(c.client, "res"), astray)
        write_tree(c.root, {"content/above.visual": b"above the client"})
        r = h.run(c, h.path_words("--wot-path", c.client) + args)
        h.expect_exit(r, 2)
        check(not read_tree(c.target), f"{name}: files written to the override folder")
        if not h.windows:
            check(TEXTS_EN["client_info_failed"] in r.err and "paths.xml" in r.err, f"{name}: message\n{r}")
            check("\0" not in r.err and "\x1b" not in r.err, f"{name}: raw control bytes in the message\n{r}")


def case_links_in_the_target(h):
    """Symbolic links below the target are never followed: a model saved
    through one fails (exit 3), a texture through one ends the run (exit 1),
    the removal skips them; nothing outside changes. Under Wine the same Unix
    links reach the Windows program as reparse points."""
    colours = {"DPT": "#AA0000", "ITS": "#00AA00"}
    outside_files = {"keep.visual": b"outside model", "tank_crash.dds": b"outside texture",
                     "crash/Hull.visual_processed": b"outside hull"}

    def linked(name, link_rel, kind):
        c = h.client(name)
        outside = os.path.join(c.root, "outside")
        write_tree(outside, outside_files)
        link = os.path.join(c.target, link_rel)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(outside if kind == "dir" else os.path.join(outside, "crash", "Hull.visual_processed"), link)
        return c, outside

    # The whole vehicles folder: the texture write refuses it.
    c, outside = linked("link_vehicles", "vehicles", "dir")
    r = h.run(c, h.path_words("--wot-path", c.client) + colour_args(colours))
    h.expect_exit(r, 1)
    check(read_tree(outside) == outside_files, "files outside changed")
    # ... and the removal leaves it alone.
    r = h.run(c, ["--remove-mods"] + h.path_words("--wot-path", c.client))
    h.expect_exit(r, 0)
    check(read_tree(outside) == outside_files, "the removal went through the link")
    check(os.path.islink(os.path.join(c.target, "vehicles")), "the link itself was removed")

    # A tank's folder and a model file: those saves fail and are reported.
    cases = [("link_folder", "vehicles/ussr/T0001_Ussr_Tank/crash", "dir")]
    if not h.windows:
        # Wine shows a Unix link to a file as a plain file (links to folders as
        # reparse points), so only the native program can be shown one.
        cases.append(("link_file", "vehicles/ussr/T0001_Ussr_Tank/crash/Hull.visual_processed", "file"))
    for name, rel, kind in cases:
        c, outside = linked(name, rel, kind)
        r = h.run(c, h.path_words("--wot-path", c.client) + colour_args(colours))
        h.expect_exit(r, 3)
        check(h.windows or "Message: Unable to save file!" in r.err, f"{name}: no failed save reported\n{r}")
        check(read_tree(outside) == outside_files, f"{name}: files outside changed")

    if not h.windows:
        # A texture whose own name is a link: the run ends (exit 1) and says why.
        c, outside = linked("link_texture", "vehicles/tank_crash.dds", "file")
        r = h.run(c, h.path_words("--wot-path", c.client) + colour_args(colours))
        h.expect_exit(r, 1)
        check("A link or junction stands on its way." in r.err, f"texture link: message\n{r}")
        check(read_tree(outside) == outside_files, "texture link: files outside changed")


def case_stop_during_removal(h):
    """Natively: an interrupt during a removal-only run stops it like one during
    the model step: exit 4, the rest of the earlier files left. The progress
    lines fill the output pipe, which is not read until then: the program waits
    in its write when the interrupt comes, and goes on once it is read."""
    if h.windows:
        return "native only (the progress window's close box: test_run)"
    import fcntl
    import termios
    c = h.client("stop_removal")
    earlier = {f"vehicles/old/t{i:04d}/crash/Hull.visual": b"x" for i in range(3000)}
    write_tree(c.target, earlier)
    p = h.start(c, ["--remove-mods"] + h.path_words("--wot-path", c.client), pipes=True)
    try:
        fd = p.stdout.fileno()
        capacity = fcntl.fcntl(fd, getattr(fcntl, "F_GETPIPE_SZ", 1032))
        # Full: more than half the pipe's capacity waiting, the same for a while.
        deadline = time.monotonic() + 120
        pending, seen, same = bytearray(4), -1, 0
        while p.poll() is None and time.monotonic() < deadline and same < 5:
            fcntl.ioctl(fd, termios.FIONREAD, pending)
            now = int.from_bytes(pending, sys.byteorder)
            same = same + 1 if now == seen and now > capacity // 2 else 0
            seen = now
            time.sleep(0.05)
        check(p.poll() is None, f"the removal ended before its output filled the pipe ({seen} bytes)")
        p.send_signal(signal.SIGINT)
        r = finish(p, 60)
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
    h.expect_exit(r, 4)
    left = [k for k in read_tree(c.target) if k.endswith(".visual")]
    check(0 < len(left) < len(earlier), f"{len(left)} of {len(earlier)} earlier files left")
    check(not os.listdir(c.tmp), f"left in TMPDIR: {os.listdir(c.tmp)}")


def case_unreadable_folder_in_removal(h):
    """Natively: a folder the removal cannot read may hold model files still:
    it counts like a file that could not be deleted (exit 3, one line)."""
    if h.windows:
        return "native only (test_run through the file seam)"
    if os.geteuid() == 0:
        return "root reads every folder (test_run through the file seam)"
    c = h.client("unreadable_removal")
    write_tree(c.target, stale_state())
    locked = os.path.join(c.target, "vehicles", "old", "T9")
    os.chmod(locked, 0)
    try:
        r = h.run(c, ["--remove-mods"] + h.path_words("--wot-path", c.client))
    finally:
        os.chmod(locked, 0o755)
    h.expect_exit(r, 3)
    check("1 file could not be removed." in r.err, f"summary line\n{r}")
    check("vehicles/old/T9/crash/Turret.visual_processed" in read_tree(c.target), "the locked folder's files")


def case_long_list_bounded_threads(h):
    """Linux: a list that names a package hundreds of times runs with a bounded
    number of threads and installs as usual."""
    if h.windows:
        return "Linux only (thread count from /proc)"
    c = h.client("long_list")
    colours = {"DPT": "#AA0000"}
    cfg = os.path.join(c.prog, "CrashTanks.cfg")
    with open(cfg, "rb") as f:
        lines = f.read().decode().splitlines()
    first = next(l for l in lines if l.strip() and not l.startswith((" ", "\t", "#")))
    with open(cfg, "w") as f:
        f.write("\r\n".join(lines + [first] * 150) + "\r\n")
    expected, _, _ = expected_run(c, set(colours), colours)
    p = h.start(c, h.path_words("--wot-path", c.client) + colour_args(colours))
    peak = 0
    while p.poll() is None:
        try:
            with open(f"/proc/{p.pid}/status") as f:
                peak = max(peak, int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1)))
        except (OSError, AttributeError):
            pass
        time.sleep(0.01)
    out, err = p.communicate()
    check(p.returncode == 0, f"exit {p.returncode}\n{err.decode(errors='replace')}")
    check_files(c, expected)
    # Main thread, the workers, and a few of the sanitizers' own.
    limit = 2 * (os.cpu_count() or 1) + 4
    check(0 < peak <= limit, f"{peak} threads at once (at most {limit} expected)")


def case_library_beside_program(h):
    """With the library beside the program the temporary folder is not used."""
    colours = {"DPT": "#AA0000", "MEM": "#00AA00"}
    c = h.client("library_beside")
    beside = os.path.join(c.prog, os.path.basename(h.library) if h.windows else "7z.so")
    shutil.copyfile(h.library, beside)
    with open(h.library, "rb") as f:
        library = f.read()
    expected, _, _ = expected_run(c, set(colours), colours)
    # Natively TMPDIR names a file: a copy could not be placed there at all.
    blocker = os.path.join(c.tmp, "not-a-folder")
    with open(blocker, "wb") as f:
        f.write(b"x")
    r = h.run(c, h.path_words("--wot-path", c.client) + colour_args(colours), tmpdir=blocker, extra_env=EMBEDDED)
    h.expect_exit(r, 0)
    check_files(c, expected)
    with open(beside, "rb") as f:
        check(f.read() == library, "the library beside the program changed")
    check(os.listdir(c.tmp) == ["not-a-folder"], f"temporary folder: {os.listdir(c.tmp)}")


def case_library_cannot_be_placed(h):
    """Natively: a TMPDIR where nothing can be written leaves the workers
    without a library; every package reports it and the run ends with 3."""
    if h.windows:
        return "native only"
    colours = {"DPT": "#AA0000"}
    c = h.client("library_blocked")
    blocker = os.path.join(c.tmp, "not-a-folder")
    with open(blocker, "wb") as f:
        f.write(b"x")
    packages = len(load_pkg_list(os.path.join(c.prog, "CrashTanks.cfg")))
    r = h.run(c, h.path_words("--wot-path", c.client) + colour_args(colours), tmpdir=blocker, extra_env=EMBEDDED)
    h.expect_exit(r, 3)
    check(r.err.count("Error loading library") == packages, f"{packages} library reports expected\n{r}")
    check(set(read_tree(c.target)) == {"vehicles/tank_crash.dds"}, "only the texture can be written")


# -- longer runs on a bigger client

def medium_client(h, name):
    return h.client(name, "--preset", "large", "--packages", "2", "--items", "12000")


def watch_run(h, c, args, until, timeout=300, interval=0.005):
    """Starts the program and polls the temporary folder while it runs.
    until(seen_copy) -> True stops the polling early (the run goes on).
    Returns (process, copies seen)."""
    tmp = h.wine_temp if h.windows else c.tmp
    before = h.temp_guids(c.tmp)
    p = h.start(c, args, extra_env=None if h.windows else EMBEDDED)
    seen = {}
    deadline = time.monotonic() + timeout
    while p.poll() is None and time.monotonic() < deadline:
        for g in h.temp_guids(c.tmp) - before:
            lib = os.path.join(tmp, g, os.path.basename(h.library) if h.windows else "7z.so")
            if os.path.isfile(lib):
                seen[g] = os.path.getsize(lib)
        if until(seen):
            break
        time.sleep(interval)
    return p, seen


def finish(p, timeout):
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise Failure(f"no exit within {timeout} s")
    return Result(p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), 0)


def case_library_copy_during_run(h):
    """The library copy exists while the run needs it, under a fresh {GUID}
    folder of the temporary folder, and is gone afterwards."""
    c = medium_client(h, "copy_lifetime")
    size = os.path.getsize(h.library)
    p, seen = watch_run(h, c, ["--no-progress"] + h.path_words("--wot-path", c.client) + ["--DPT-mod=#FF0000"],
                        until=lambda s: False)
    r = finish(p, 300)
    h.expect_exit(r, 0)
    check(len(seen) == 1 and list(seen.values())[0] == size, f"copies seen during the run: {seen}")
    check(not (h.temp_guids(c.tmp) & set(seen)), "the copy stayed after the run")
    check(len(models(read_tree(c.target))) > 1000, "the run wrote too little")


def case_stop(h):
    """The user stops the run: exit 4, fewer files, the library copy removed
    (natively by Ctrl+C; on Windows by closing the progress window)."""
    c = medium_client(h, "stop")
    full = len(models(expected_run(c, {"DPT"}, {"DPT": "#FF0000"})[0]))
    # Each package listed eight times: eight workers per package share the main
    # thread's saves, so the run lasts long enough to be stopped on any machine.
    lists = os.path.join(c.prog, "CrashTanks.cfg")
    lines = [line for line, _ in load_pkg_list(lists)] * 8
    with open(lists, "w", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")
    args = h.path_words("--wot-path", c.client) + ["--DPT-mod=#FF0000"]
    if not h.windows:
        def progressed(seen):
            return bool(seen) and len(models(read_tree(c.target, live=True))) >= 50
        p, seen = watch_run(h, c, args, until=progressed)
        check(p.poll() is None, "the run ended before it could be stopped")
        p.send_signal(signal.SIGINT)
        r = finish(p, 60)
        h.expect_exit(r, 4)
        check(not os.listdir(c.tmp), f"left in TMPDIR: {os.listdir(c.tmp)}")
        check(TEXTS_EN["completion"] not in r.out, f"a stopped run shows no completion\n{r}")
    else:
        display = os.environ.get("ASHVEIL_XDISPLAY")
        if not display or not h.closer:
            return "no display for the progress window (ASHVEIL_XDISPLAY)"
        before = h.temp_guids(c.tmp)
        env = h.env({"DISPLAY": display})
        program = h.winpath(os.path.join(c.prog, os.path.basename(h.program)))
        command = h.runner + [h.closer, "60", program] + args
        p = run_captured(command, 180, env=env)
        out = p.stdout.decode("utf-8", "replace")
        print(out.strip())
        # Workers still inside the library when the process ends may keep the
        # copy from being deleted; that is allowed for a stopped run.
        for g in h.temp_guids(c.tmp) - before:
            print(f"library copy left by the stopped run: {g}")
            shutil.rmtree(os.path.join(h.wine_temp, g), ignore_errors=True)
        check(p.returncode == 0 and "window closed" in out, f"closer: exit {p.returncode}\n{out}\n{p.stderr!r}")
        check("program exit 4" in out, f"the program must end with 4 after the window closed\n{out}")
    written = len(models(read_tree(c.target)))
    check(written < full, f"stopped run wrote all {full} files")


def case_wotmod_killed_run(h):
    """A package run killed while it writes leaves the previous package
    whole; the next run takes the dead run's temporary out."""
    c = medium_client(h, "wotmod_killed")
    folder = package_folder(c)
    wot = h.path_words("--wot-path", c.client)
    r = h.run(c, wot + ["--DPT-mod=#00FF00", "--wotmod"], target=c.client)
    h.expect_exit(r, 0)
    (name,) = os.listdir(folder)
    with open(os.path.join(folder, name), "rb") as f:
        before = f.read()
    # Each package listed forty times: the package is complete after the
    # first pass (the same paths again become no entries), and the run goes
    # on reading long enough to be killed before it moves the package into place.
    lists = os.path.join(c.prog, "CrashTanks.cfg")
    lines = [line for line, _ in load_pkg_list(lists)] * 40
    with open(lists, "w", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")
    p = h.start(c, wot + ["--DPT-mod=#FF0000", "--wotmod", "--no-progress"])
    deadline = time.monotonic() + 120
    temporary = None
    while p.poll() is None and time.monotonic() < deadline and not temporary:
        temporary = next((n for n in os.listdir(folder) if n.endswith(".tmp")), None)
        time.sleep(0.002)
    # The writer holds a few MiB before they go out: the run is killed a
    # while after its temporary appeared (it lasts seconds longer).
    time.sleep(1.0)
    check(temporary and p.poll() is None, f"the run ended before it could be killed: {os.listdir(folder)}")
    p.kill()
    p.communicate()
    check(temporary in os.listdir(folder), f"the run ended before it was killed: {os.listdir(folder)}")
    with open(os.path.join(folder, name), "rb") as f:
        check(f.read() == before, "the previous package changed")
    read_package(os.path.join(folder, name))
    r = h.run(c, wot + ["--DPT-mod=#0000FF", "--wotmod"], target=c.client)
    h.expect_exit(r, 0)
    check(os.listdir(folder) == [name], f"after the next run: {os.listdir(folder)}")


def case_wotmod_killed_uninstall(h):
    """A package run killed (kill -9) while it writes its package, and again
    the moment its package is in place (just before or after the record's
    save): --uninstall exits 0 and leaves the target and the package folder
    exactly as before the first run (another modification's files back,
    its package kept), also where the killed run replaced the package of an
    earlier run of the same version."""
    c = medium_client(h, "wotmod_killed_uninstall")
    folder = package_folder(c)
    foreign, _ = foreign_state(c, {"DPT": "#FF0000"})
    write_tree(c.target, foreign)
    set_times(c.target, foreign, 1500000000)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "other.mod_1.0.wotmod"), "wb") as f:
        f.write(b"another modification's package")
    before = (full_tree(c.target), full_tree(folder))
    wot = h.path_words("--wot-path", c.client)
    lists = os.path.join(c.prog, "CrashTanks.cfg")
    with open(lists, "rb") as f:
        original_lists = f.read()

    def own_packages():
        return {n: os.lstat(os.path.join(folder, n)) for n in os.listdir(folder) if n.startswith("ashveil.colours")}

    def killed(until, when):
        p = h.start(c, wot + ["--DPT-mod=#FF0000", "--wotmod", "--no-progress"],
                    extra_env=None if h.windows else EMBEDDED)
        deadline = time.monotonic() + 300
        while p.poll() is None and time.monotonic() < deadline and not until():
            time.sleep(0.002)
        ran = p.poll() is None
        p.kill()
        p.communicate()
        clear_temporary(h, c)
        print(f"{when}: killed {'while it ran' if ran else 'after its end'}, left {sorted(own_packages())}")
        r = h.run(c, wot + ["--uninstall", "--no-progress"], target=c.client, timeout=300)
        h.expect_exit(r, 0)
        after = (full_tree(c.target), full_tree(folder))
        check(after[0] == before[0], f"{when}: the target: " + tree_diff(before[0], after[0]))
        check(after[1] == before[1], f"{when}: the package folder: " + tree_diff(before[1], after[1]))

    for earlier in (False, True):
        when = "over an earlier package" if earlier else "first run"
        if earlier:
            h.expect_exit(h.run(c, wot + ["--DPT-mod=#00FF00", "--wotmod"], target=c.client), 0)
        # Each package listed forty times: the package is complete after the
        # first pass, and the run goes on reading with its temporary open.
        lines = [line for line, _ in load_pkg_list(lists)] * 40
        with open(lists, "w", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n")
        seen = []

        def writing():
            if not seen and any(n.endswith(".tmp") for n in own_packages()):
                seen.append(time.monotonic())
            return bool(seen) and time.monotonic() - seen[0] > 1.0

        killed(writing, when + ", killed while writing")
        with open(lists, "wb") as f:
            f.write(original_lists)

        if earlier:
            h.expect_exit(h.run(c, wot + ["--DPT-mod=#00FF00", "--wotmod"], target=c.client), 0)
        old = {n: (st.st_size, st.st_mtime_ns) for n, st in own_packages().items()}

        def in_place():
            return any(not n.endswith(".tmp") and old.get(n) != (st.st_size, st.st_mtime_ns)
                       for n, st in own_packages().items())

        killed(in_place, when + ", killed once in place")


def case_wotmod_split(h):
    """A client whose files take more entries than one package may hold
    (50,000 files): two packages of their own ids, each within the limit,
    sharing no path, together byte for byte the loose form's tree."""
    c = h.client("wotmod_split", "--preset", "large", "--packages", "10", "--items", "70000")
    wot = h.path_words("--wot-path", c.client)
    r = h.run(c, wot + colour_args(ALL_COLOURS) + ["--no-progress"], timeout=300)
    h.expect_exit(r, 0)
    loose = read_tree(c.target)
    r = h.run(c, wot + colour_args(ALL_COLOURS) + ["--wotmod", "--no-progress"], target=c.client, timeout=300)
    h.expect_exit(r, 0)
    check(read_tree(c.target) == {}, "loose files left beside the packages")
    folder = package_folder(c)
    names = sorted(os.listdir(folder))
    check(len(names) == 2 and names[0].startswith("ashveil.colours.2_") and names[1].startswith("ashveil.colours_"),
          f"packages: {names}")
    union = {}
    for n, pid in ((names[1], "ashveil.colours"), (names[0], "ashveil.colours.2")):
        path = os.path.join(folder, n)
        with zipfile.ZipFile(path) as z:
            count = len(z.infolist())
            meta = z.read("meta.xml").decode("utf-8")
        check(count <= 65534, f"{n}: {count} entries")
        check(f"<id>{pid}</id>" in meta, f"{n}: meta.xml {meta}")
        with open(path, "rb") as f:
            f.seek(-22, 2)
            end = f.read()
        check(end[:4] == b"PK\x05\x06" and int.from_bytes(end[10:12], "little") == count,
              f"{n}: the end record is not the last 22 bytes or counts wrongly (ZIP64?)")
        content = read_package(path, pid)
        shared = set(content) & set(union)
        check(not shared, f"the packages share paths: {sorted(shared)[:5]}")
        union.update(content)
    check(len(loose) > 65534 // 2 and union == loose, "the packages differ from the loose form: " + diff_text(loose, union))


def case_quiet_on_display(h):
    """Windows, on the display: with no-progress and no-error the run shows no
    window at all (a message box would block it; the progress window would be
    found by the closer)."""
    if not h.windows:
        return "Windows only"
    display = os.environ.get("ASHVEIL_XDISPLAY")
    if not display or not h.closer:
        return "no display (ASHVEIL_XDISPLAY)"
    c, _ = faulty_client(h, "quiet_display")
    colours = {"DPT": "#123456", "MEM": "#654321"}
    expected, reports, _ = expected_run(c, set(colours), colours)
    check(reports > 0, "the run has problems to report")
    program = h.winpath(os.path.join(c.prog, os.path.basename(h.program)))
    args = ["--no-progress", "--no-error"] + h.path_words("--wot-path", c.client) + colour_args(colours)
    before = h.temp_guids(c.tmp)
    p = run_captured(h.runner + [h.closer, "20", program] + args, 120, env=h.env({"DISPLAY": display}))
    out = p.stdout.decode("utf-8", "replace")
    left = h.temp_guids(c.tmp) - before
    for g in left:  # a program ended by the closer cannot clean up
        shutil.rmtree(os.path.join(h.wine_temp, g), ignore_errors=True)
    check(p.returncode == 2 and "program exit 3" in out, f"closer: exit {p.returncode}\n{out}")
    check_files(c, expected)
    check(not left, "library copy left")


# -- install record, uninstall, run log

def parse_record(target, packages=None):
    """The install record, read by its line rules: {path: (size, sha256, mtime)},
    [(size, sha256, mtime, copy, path)], {folders}; paths with "/". The
    packages it lists go into `packages` ({full path: (size, sha256, mtime)})."""
    files, backups, folders = {}, [], set()
    with open(os.path.join(target, RECORD), "rb") as f:
        lines = f.read().decode("utf-8").splitlines()
    check(lines and lines[0] == "Ashveil install record 1", f"record header: {lines[:1]}")

    def path(field):
        return re.sub(r"%([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)), field).replace("\\", "/")

    for line in lines[1:]:
        if not line or line.startswith("#"):
            continue
        f = line.split("\t")
        if f[0] == "file" and len(f) == 5:
            files[path(f[4])] = (int(f[1]), f[2], int(f[3]))
        elif f[0] == "backup" and len(f) == 6:
            backups.append((int(f[1]), f[2], int(f[3]), path(f[4]), path(f[5])))
        elif f[0] == "folder" and len(f) == 2:
            folders.add("" if f[1] == "." else path(f[1]))
        elif f[0] == "package" and len(f) == 5 and packages is not None:
            packages[path(f[4])] = (int(f[1]), f[2], int(f[3]))
        elif f[0] == "run" and len(f) == 2 and f[1].isdigit():
            pass  # a run that died: its temporary files may be left until --uninstall
        else:
            raise Failure(f"record line not understood: {line!r}")
    return files, backups, folders


def full_tree(root):
    """Everything below root, the installer's own files included: folders, and
    files with their bytes and times."""
    out = {}
    if not os.path.isdir(root):
        return out
    for dirpath, dirs, names in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(dirpath, d), root).replace(os.sep, "/") + "/"] = "folder"
        for n in names:
            p = os.path.join(dirpath, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root).replace(os.sep, "/")] = (f.read(), os.lstat(p).st_mtime_ns)
    return out


def tree_diff(before, after):
    changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
    return f"{len(changed)} entries differ, e.g. {changed[:6]}"


def check_record(c, written):
    """The record lists exactly the files the installer wrote, with their sizes,
    SHA-256 (Python's hashlib) and times."""
    files, backups, folders = parse_record(c.target)
    check(set(files) == set(written), "recorded files: " + diff_text(written, files))
    for rel, data in written.items():
        size, sha, mtime = files[rel]
        check(size == len(data) and sha == hashlib.sha256(data).hexdigest(), f"record of {rel}: {files[rel]}")
        # Windows counts file times in steps of 100 ns.
        check(abs(mtime - os.lstat(os.path.join(c.target, rel)).st_mtime_ns) < 100, f"time of {rel}")
    return files, backups, folders


def set_times(target, files, start):
    """Distinct whole-second times, which every file system keeps exactly."""
    for k, rel in enumerate(sorted(files)):
        t = (start + 1000 * k) * 10 ** 9
        os.utime(os.path.join(target, *rel.split("/")), ns=(t, t))


def foreign_state(c, colours):
    """Other modifications' files in the target: a model at a path the run
    writes, a model elsewhere, a texture of the run's name, and a text."""
    expected, _, _ = expected_run(c, set(colours), colours, before={})
    hull = next(k for k in sorted(models(expected)) if "/crash/Hull.visual" in k)
    return {hull: b"another modification's hull", "vehicles/zz_other/crash/Other.visual": b"foreign model elsewhere",
            "vehicles/tank_crash.dds": b"foreign texture", "readme.txt": b"player's notes"}, hull


def package_folder(c):
    return os.path.join(c.client, "mods", c.manifest["version"])


def read_package(path, package_id="ashveil.colours"):
    """{relative path below res/: bytes} of a .wotmod package, after the
    package rules: every entry stored, a folder entry for every folder,
    names below res/, meta.xml with the program's id; CRCs checked."""
    out = {}
    with zipfile.ZipFile(path) as z:
        check(z.testzip() is None, f"{path}: a CRC is wrong")
        names = {i.filename for i in z.infolist()}
        for info in z.infolist():
            check(info.compress_type == zipfile.ZIP_STORED, f"{info.filename} is not stored")
            parts = info.filename.rstrip("/").split("/")
            for k in range(1, len(parts)):
                check("/".join(parts[:k]) + "/" in names, f"no folder entry for {info.filename}")
            if info.filename == "meta.xml" or info.is_dir():
                continue
            check(info.filename.startswith("res/"), f"{info.filename} lies outside res/")
            out[info.filename[4:]] = z.read(info)
        meta = z.read("meta.xml").decode("utf-8")
        check(f"<id>{package_id}</id>" in meta and "<name>Ashveil: flat colours</name>" in meta,
              f"meta.xml: {meta}")
    return out


def recorded_packages(h, c):
    """The packages the record of the target lists: {unix path: (size, sha256, mtime)}."""
    found = {}
    if os.path.exists(os.path.join(c.target, RECORD)):
        parse_record(c.target, found)
    if not h.windows:
        return found
    # Under Wine the record names Windows paths (Z: is the unix root).
    out = {}
    for p, facts in found.items():
        check(p[:3].upper() == "Z:/", f"package path {p!r}")
        out[p[2:]] = facts
    return out


def check_package_recorded(h, c, path):
    """The record lists exactly this package, with its size, SHA-256 and time."""
    packages = recorded_packages(h, c)
    with open(path, "rb") as f:
        data = f.read()
    key = os.path.realpath(path)
    listed = {os.path.realpath(p): v for p, v in packages.items()}
    check(set(listed) == {key}, f"recorded packages: {sorted(packages)} (written: {path})")
    size, sha, mtime = listed[key]
    check(size == len(data) and sha == hashlib.sha256(data).hexdigest(), f"record of the package: {listed[key]}")
    check(abs(mtime - os.lstat(path).st_mtime_ns) < 100, "time of the package")


def case_wotmod_forms(h):
    """Loose, then a package, then loose again, then the package and the
    uninstall: one form at a time, the package holds byte for byte what the
    loose form writes, foreign files come back, an older version's package
    of the program's id is replaced."""
    c = h.client("wotmod")
    foreign, hull = foreign_state(c, ALL_COLOURS)
    write_tree(c.target, foreign)
    before = read_tree(c.target)
    wot = h.path_words("--wot-path", c.client)
    expected, _, _ = expected_run(c, set(ALL_COLOURS), ALL_COLOURS)
    whole = c.client  # the runs write into mods/ too: the client is their target
    r = h.run(c, wot + colour_args(ALL_COLOURS), target=whole)
    h.expect_exit(r, 0)
    check_files(c, expected)

    folder = package_folder(c)
    os.makedirs(folder, exist_ok=True)
    old = os.path.join(folder, "ashveil.colours_0.0.1.wotmod")
    with open(old, "wb") as f:
        f.write(b"an older version's package")
    other = os.path.join(folder, "someone.else_1.0.wotmod")
    with open(other, "wb") as f:
        f.write(b"another modification's package")
    r = h.run(c, wot + colour_args(ALL_COLOURS) + ["--wotmod"], target=whole)
    h.expect_exit(r, 0)
    check(read_tree(c.target) == before, "the loose files were not taken out: " +
          diff_text(before, read_tree(c.target)))
    names = sorted(os.listdir(folder))
    packages = [n for n in names if n.startswith("ashveil.colours")]
    check(len(packages) == 1 and packages[0].endswith(".wotmod") and packages[0] != os.path.basename(old),
          f"packages: {names}")
    check(os.path.isfile(other), "another modification's package was touched")
    content = read_package(os.path.join(folder, packages[0]))
    written = {k: v for k, v in expected.items() if foreign.get(k) != v}
    check(hull in written and content == written,
          "the package differs from the loose form: " + diff_text(written, content))
    check_package_recorded(h, c, os.path.join(folder, packages[0]))
    # The loose files' lines went with them; the package's line is all there is.
    files, backups, _ = parse_record(c.target, {})
    check(not files and not backups, f"loose files still recorded: {sorted(files)[:5]} {backups}")

    r = h.run(c, wot + colour_args(ALL_COLOURS), target=whole)
    h.expect_exit(r, 0)
    check_files(c, expected)
    check(sorted(os.listdir(folder)) == [os.path.basename(other)], f"left: {os.listdir(folder)}")
    check(not recorded_packages(h, c), f"the removed package is still recorded: {recorded_packages(h, c)}")

    r = h.run(c, wot + colour_args(ALL_COLOURS) + ["--wotmod"], target=whole)
    h.expect_exit(r, 0)
    r = h.run(c, wot + ["--uninstall"], target=whole)
    h.expect_exit(r, 0)
    check(sorted(os.listdir(folder)) == [os.path.basename(other)], f"after the uninstall: {os.listdir(folder)}")
    check(read_tree(c.target) == before, "after the uninstall: " + diff_text(before, read_tree(c.target)))

    r = h.run(c, wot + colour_args(ALL_COLOURS) + ["--wotmod"], target=whole)
    h.expect_exit(r, 0)
    r = h.run(c, wot + ["--remove-mods"], target=whole)
    h.expect_exit(r, 0)
    check(sorted(os.listdir(folder)) == [os.path.basename(other)], f"after --remove-mods: {os.listdir(folder)}")
    check(not recorded_packages(h, c), f"--remove-mods left the package recorded: {recorded_packages(h, c)}")

    # --uninstall keeps (and names) a package the player changed since the run.
    r = h.run(c, wot + colour_args(ALL_COLOURS) + ["--wotmod"], target=whole)
    h.expect_exit(r, 0)
    (ours,) = [n for n in os.listdir(folder) if n.startswith("ashveil.colours")]
    with open(os.path.join(folder, ours), "r+b") as f:
        f.seek(0, 2)
        f.write(b"changed")
    r = h.run(c, wot + ["--uninstall"], target=whole)
    h.expect_exit(r, 3)
    check(ours in os.listdir(folder), f"a changed package was removed: {os.listdir(folder)}")
    if not h.windows:
        check(ours in r.err, f"the changed package is not named\n{r}")
    os.remove(os.path.join(folder, ours))


def case_wotmod_conflict(h):
    """Another package of the folder holds a file the package holds: named in
    the closing message and the run log, exit 3, the package written all the
    same; a package without a shared file and a damaged one change nothing."""
    c = h.client("wotmod_conflict")
    folder = package_folder(c)
    os.makedirs(folder)
    with zipfile.ZipFile(os.path.join(folder, "other.colours_2.0.wotmod"), "w") as z:
        z.writestr("res/vehicles/Tank_Crash.dds", b"another texture")
        z.writestr("res/vehicles/other/file.txt", b"no conflict")
    with zipfile.ZipFile(os.path.join(folder, "quiet.mod_1.0.wotmod"), "w") as z:
        z.writestr("res/gui/quiet.txt", b"no conflict")
    with open(os.path.join(folder, "damaged_1.0.wotmod"), "wb") as f:
        f.write(b"PK\x03\x04 not really")
    log = os.path.join(c.client, "run.log")  # the client is the run's target here
    wot = h.path_words("--wot-path", c.client)
    r = h.run(c, wot + colour_args(ALL_COLOURS) + ["--wotmod"] + h.log_words(log), target=c.client)
    h.expect_exit(r, 3)
    ours = [n for n in os.listdir(folder) if n.startswith("ashveil.colours_")]
    check(len(ours) == 1, f"the package was not written: {os.listdir(folder)}")
    expected, _, _ = expected_run(c, set(ALL_COLOURS), ALL_COLOURS, before={})
    check(read_package(os.path.join(folder, ours[0])) == expected, "package content")
    with open(log, encoding="utf-8") as f:
        text = f.read()
    check("package conflict: res/vehicles/tank_crash.dds: other.colours_2.0.wotmod" in text, f"run log:\n{text}")
    check(text.count("package conflict:") == 1, f"one conflict only:\n{text}")
    check("package not read: " in text and "damaged_1.0.wotmod" in text, f"the damaged package:\n{text}")
    if not h.windows:
        check("other.colours_2.0.wotmod" in r.err and "res/vehicles/tank_crash.dds" in r.err, f"message\n{r}")


def case_uninstall(h):
    """Install (all six), install again with other colours, uninstall: the
    folder is as it was before the first install, byte for byte and time for
    time; the foreign files the runs replaced come back from their copies."""
    c = h.client("uninstall")
    foreign, hull = foreign_state(c, ALL_COLOURS)
    write_tree(c.target, foreign)
    set_times(c.target, foreign, 1500000000)
    before = full_tree(c.target)
    wot = h.path_words("--wot-path", c.client)

    expected, _, _ = expected_run(c, set(ALL_COLOURS), ALL_COLOURS)
    r = h.run(c, wot + colour_args(ALL_COLOURS))
    h.expect_exit(r, 0)
    check_files(c, expected)
    written = {k: v for k, v in expected.items() if foreign.get(k) != v}
    _, backups, folders = check_record(c, written)
    replaced = {hull, "vehicles/tank_crash.dds"}
    check({b[4] for b in backups} == replaced and len(backups) == 2, f"backups: {backups}")
    for size, sha, mtime, copy, rel in backups:
        p = os.path.join(c.target, *copy.split("/"))
        with open(p, "rb") as f:
            check(f.read() == foreign[rel], f"copy of {rel}")
        check(copy.startswith(BACKUP + "/") and before[rel][1] == mtime == os.lstat(p).st_mtime_ns,
              f"copy of {rel}: its time")
        check(size == len(foreign[rel]) and sha == hashlib.sha256(foreign[rel]).hexdigest(), f"copy of {rel}")
    made = {k.rstrip("/") for k, v in full_tree(c.target).items() if v == "folder" and k not in before}
    made = {m for m in made if not m.startswith(BACKUP)}
    check(folders == made, "folders made: " + diff_text(made, folders))

    again = {item: "#102030" for item in ALL_COLOURS}
    expected2, _, _ = expected_run(c, set(again), again)
    r = h.run(c, wot + colour_args(again))
    h.expect_exit(r, 0)
    check_files(c, expected2)
    _, backups2, _ = check_record(c, {k: v for k, v in expected2.items() if foreign.get(k) != v})
    check(backups2 == backups, "a run over its own files made copies of them")

    r = h.run(c, wot + ["--uninstall"])
    h.expect_exit(r, 0)
    after = full_tree(c.target)
    check(after == before, "after the uninstall: " + tree_diff(before, after))
    if not h.windows:
        check("Uninstalled from " in r.err and "files put back: 2" in r.err, f"closing message\n{r}")
    r = h.run(c, wot + ["--uninstall", "--no-progress"])
    h.expect_exit(r, 0)
    check(full_tree(c.target) == before, "a second uninstall changed something")
    if not h.windows:
        check(r.err.startswith("Nothing to uninstall: there is no install record in "), f"message\n{r}")


def case_uninstall_keeps_changed_files(h):
    """A file edited after the install is kept and named (exit 3); the rest goes."""
    colours = {"DPT": "#AA0000", "MEM": "#00AA00"}
    c = h.client("uninstall_changed")
    wot = h.path_words("--wot-path", c.client)
    os.makedirs(c.target, exist_ok=True)
    before = full_tree(c.target)
    r = h.run(c, wot + colour_args(colours))
    h.expect_exit(r, 0)
    edited = sorted(models(read_tree(c.target)))[0]
    write_tree(c.target, {edited: b"edited by the player"})
    r = h.run(c, wot + ["--uninstall"])
    h.expect_exit(r, 3)
    check(read_tree(c.target, own=True) == {edited: b"edited by the player"},
          f"left: {sorted(read_tree(c.target, own=True))[:5]}")
    if not h.windows:
        check("Changed since the installation, kept:\n" + edited in r.err.replace("\r\n", "\n"), f"named\n{r}")
    # The changed file is the player's now: nothing is left to uninstall.
    r = h.run(c, wot + ["--uninstall"])
    h.expect_exit(r, 0)
    os.remove(os.path.join(c.target, *edited.split("/")))
    for dirpath, dirs, names in os.walk(c.target, topdown=False):
        if dirpath != c.target and not os.listdir(dirpath):
            os.rmdir(dirpath)
    check(full_tree(c.target) == before, "folders of the install left")


def case_uninstall_after_removal(h):
    """The removal of earlier files drops what it deleted from the record;
    --uninstall afterwards puts back the copies it can."""
    colours = {"DPT": "#AA0000", "CT": "#0000AA"}
    c = h.client("uninstall_after_removal")
    foreign, hull = foreign_state(c, colours)
    write_tree(c.target, {hull: foreign[hull], "vehicles/tank_crash.dds": foreign["vehicles/tank_crash.dds"]})
    set_times(c.target, [hull, "vehicles/tank_crash.dds"], 1600000000)
    times = {k: os.lstat(os.path.join(c.target, k)).st_mtime_ns for k in (hull, "vehicles/tank_crash.dds")}
    wot = h.path_words("--wot-path", c.client)
    r = h.run(c, wot + colour_args(colours))
    h.expect_exit(r, 0)
    r = h.run(c, wot + ["--remove-mods"])
    h.expect_exit(r, 0)
    files, backups, _ = parse_record(c.target)
    check(not files, f"deleted files still recorded: {sorted(files)[:5]}")
    check(len(backups) == 2, "the copies are still recorded")
    r = h.run(c, wot + ["--uninstall"])
    h.expect_exit(r, 0)
    after = full_tree(c.target)
    for rel in (hull, "vehicles/tank_crash.dds"):
        check(after.get(rel) == (foreign[rel], times[rel]), f"{rel} not put back with its time")
    check(not os.path.exists(os.path.join(c.target, RECORD)) and not os.path.exists(os.path.join(c.target, BACKUP)),
          "record or backup folder left")


def log_blocks(path):
    """The run log's blocks: lists of lines without their times."""
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    blocks = []
    for line in text.splitlines():
        if line.startswith("==== "):
            blocks.append([])
        elif blocks:
            blocks[-1].append(line[9:] if re.match(r"^\d\d:\d\d:\d\d ", line) else line)
    return blocks


def exit_of(block):
    codes = [l[len("exit code: "):] for l in block if l.startswith("exit code: ")]
    return int(codes[-1]) if codes else None


def case_run_log(h):
    """Each run appends one block to the log: options, client, target, counts,
    every message (also the hidden ones) and the exit code; --log names the
    file; past 1 MiB the older half goes."""
    c = h.client("run_log")
    logs = os.path.join(h.work, "logs")
    os.makedirs(logs, exist_ok=True)
    log = os.path.join(logs, "runs.log")
    wot = h.path_words("--wot-path", c.client)
    colours = {"DPT": "#AA0000", "MEM": "#00AA00"}
    r = h.run(c, wot + colour_args(colours) + h.log_words(log))
    h.expect_exit(r, 0)
    # A missing list that cannot be made on the way: no packages.
    os.remove(os.path.join(c.prog, "MapTanks.cfg"))
    packages = os.path.join(c.client, "res", "packages")
    os.rename(packages, packages + "_away")
    r = h.run(c, wot + colour_args(colours) + ["--no-error"] + h.log_words(log))
    os.rename(packages + "_away", packages)
    h.expect_exit(r, 3)
    r = h.run(c, wot + ["--uninstall"] + h.log_words(log))
    h.expect_exit(r, 0)
    blocks = log_blocks(log)
    check([exit_of(b) for b in blocks] == [0, 3, 0], f"exit codes of the blocks: {[exit_of(b) for b in blocks]}")
    first = "\n".join(blocks[0])
    for part in ("program: ", "options: ", "--DPT-mod=#AA0000", "client: ", "version v.", "target: ",
                 "texture written: ", "CrashTanks: ", "MapTanks: ", " model files saved"):
        check(part in first, f"{part!r} missing in the first block:\n{first}")
    second = "\n".join(blocks[1])
    check("message (not shown): File not found " in second and "MapTanks.cfg" in second and
          "The package lists could not be made: no .pkg package was found in " in second,
          f"the hidden message:\n{second}")
    check("MapTanks.cfg: missing" in second and "package lists not made: no .pkg package in " in second,
          f"the lists not made on the way:\n{second}")
    third = "\n".join(blocks[2])
    check("uninstall: " in third and "message: Uninstalled from " in third, f"uninstall block:\n{third}")

    # Without --log: the user's own application-data folder.
    default = h.default_log()
    size = os.path.getsize(default) if os.path.exists(default) else 0
    r = h.run(c, wot + ["--uninstall"])
    h.expect_exit(r, 0)
    with open(default, "rb") as f:
        f.seek(size)
        added = f.read().decode("utf-8")
    check(added.startswith("==== ") and added.count("==== ") == 1 and "exit code: 0" in added,
          f"default log:\n{added}")

    # The bound: a log near 1 MiB loses its older half when a run passes it.
    filler = "".join(f"==== old run {n} ====\n" + "x" * 2000 + "\n" for n in range(520))
    with open(log, "w") as f:
        f.write(filler)
    r = h.run(c, wot + ["--uninstall"] + h.log_words(log))
    h.expect_exit(r, 0)
    size = os.path.getsize(log)
    check(size <= 1024 * 1024, f"log of {size} bytes")
    blocks = log_blocks(log)
    with open(log, "rb") as f:
        text = f.read().decode("utf-8")
    check(text.startswith("==== ") and "old run 0 ====" not in text and "old run 519 ====" in text,
          "the older half went")
    check(exit_of(blocks[-1]) == 0 and any("--uninstall" in l for l in blocks[-1]), "the newest run is there")


def case_run_log_escapes_outside_texts(h):
    """version.xml's text, option words and package names reach the run log
    escaped as the messages are: read back byte by byte, the log holds no
    control byte but its line ends, no C1 control and no invalid UTF-8, so
    neither a forged block separator nor a hidden line."""
    c = h.client("run_log_escapes")
    version_xml = os.path.join(c.client, "version.xml")
    with open(version_xml, "rb") as f:
        text = f.read()
    with open(version_xml, "wb") as f:
        f.write(re.sub(rb"<version>[^<]*</version>",
                       b"<version>v.1.0\x1b[2K\r==== 2099-01-01 forged ====\xc2\x9b #1</version>", text))
    cfg = os.path.join(c.prog, "CrashTanks.cfg")
    with open(cfg, "ab") as f:
        f.write(b"\r\nres\\packages\\\x1b[8mmissing\x07.pkg\r\n")
    log = os.path.join(h.work, "escapes.log")
    if os.path.exists(log):
        os.remove(log)
    r = h.run(c, h.path_words("--wot-path", c.client) + ["--DPT-mod=#AA0000\x1b[1A\x7f", "--no-error"]
              + h.log_words(log))
    h.expect_exit(r, 3)
    with open(log, "rb") as f:
        data = f.read()
    eol = b"\r\n" if h.windows else b"\n"
    lines = data.split(eol)
    bad = [(i, b) for i, b in enumerate(b"".join(lines)) if b < 0x20 or b == 0x7F]
    check(not bad, f"raw control bytes in the log: {bad[:10]}")
    text = data.decode("utf-8")  # raises on invalid UTF-8
    check(not re.search("[\u0080-\u009f]", text), "a C1 control in the log")
    check(sum(1 for line in lines if line.startswith(b"==== ")) == 1, f"a forged block separator\n{text}")
    # Windows reads version.xml in the system code page (1252 here): its two bytes are "\u00c2\u203a" there.
    c1 = "\u00c2\u203a" if h.windows else "\\xc2\\x9b"
    for part in ("version v.1.0\\x1b[2K\\x0d==== 2099-01-01 forged ====" + c1 + " build 1",
                 "--DPT-mod=#AA0000\\x1b[1A\\x7f", "\\x1b[8mmissing\\x07.pkg"):
        check(part in text, f"{part!r} not in the log\n{text}")
    check(lines[-2].endswith(b"exit code: 3"), f"the exit code is the last line\n{text}")


def count_files(root):
    n = 0
    for _, _, names in os.walk(root):
        n += len(names)
    return n


def modes(root):
    return {os.path.relpath(os.path.join(d, n), root): os.lstat(os.path.join(d, n)).st_mode & 0o7777
            for d, _, names in os.walk(root) for n in names}


def killed_run(h, c, args, files_before, at_least):
    """Starts the install and kills it (SIGKILL; under Wine the Windows process
    itself) once it wrote at_least files; its library copy goes with it."""
    p = h.start(c, args, extra_env=None if h.windows else EMBEDDED)
    deadline = time.monotonic() + 300
    while p.poll() is None and time.monotonic() < deadline:
        if count_files(c.target) - files_before >= at_least:
            break
        time.sleep(0.002)
    check(p.poll() is None, f"the run ended before it could be killed ({count_files(c.target)} files)")
    p.kill()
    p.communicate()
    written = count_files(c.target) - files_before
    clear_temporary(h, c)
    return written


def clear_temporary(h, c):
    """What a killed program left in its temporary folder goes (it could not
    clean up): the harness checks that a run leaves nothing there."""
    if not h.windows:
        shutil.rmtree(c.tmp)
        os.makedirs(c.tmp)
    else:
        for g in h.temp_guids(c.tmp):
            shutil.rmtree(os.path.join(h.wine_temp, g), ignore_errors=True)


def killed_uninstall(h, c, wot, files_installed, at_least):
    """Starts --uninstall and kills it (as killed_run) once it took out at_least files."""
    p = h.start(c, wot + ["--uninstall", "--no-progress"])
    deadline = time.monotonic() + 300
    while p.poll() is None and time.monotonic() < deadline:
        if files_installed - count_files(c.target) >= at_least:
            break
        time.sleep(0.001)
    check(p.poll() is None, f"the uninstall ended before it could be killed ({count_files(c.target)} files)")
    p.kill()
    p.communicate()
    return files_installed - count_files(c.target)


def case_killed_install(h):
    """An install of a large client killed in the middle (kill -9), early and
    late: --uninstall leaves the target exactly as it was (the foreign files it
    replaced back with their bytes, times and modes, nothing of the
    installer's), with exit 0; so does a second install after the killed one,
    followed by an --uninstall that is killed itself and run again. The second
    install keeps no copy of the killed run's own files."""
    c = h.client("killed", "--preset", "large", "--packages", "4", "--items", "20000")
    colours = {"DPT": "#FF0000"}
    expected, _, _ = expected_run(c, set(colours), colours, before={})
    paths = sorted(models(expected))
    # Another modification's files at every 20th path the run writes.
    foreign = {rel: b"another modification's " + rel.encode() for rel in paths[::20]}
    foreign["readme.txt"] = b"player's notes"
    write_tree(c.target, foreign)
    set_times(c.target, foreign, 1500000000)
    if not h.windows:
        for k, rel in enumerate(sorted(foreign)):
            os.chmod(os.path.join(c.target, *rel.split("/")), (0o600, 0o444, 0o751, 0o644)[k % 4])
    before, before_modes = full_tree(c.target), modes(c.target)
    n_before = count_files(c.target)
    wot = h.path_words("--wot-path", c.client)
    args = wot + ["--no-progress", "--DPT-mod=#FF0000"]
    print(f"{len(paths)} model files, {len(foreign) - 1} of them over another modification's")

    def same_as_before(when):
        after = full_tree(c.target)
        check(after == before, f"{when}: " + tree_diff(before, after))
        if not h.windows:
            check(modes(c.target) == before_modes, f"{when}: modes differ")

    for at_least in (50, len(paths) // 2):
        written = killed_run(h, c, args, n_before, at_least)
        print(f"killed after {written} files")
        r = h.run(c, wot + ["--uninstall", "--no-progress"], timeout=300)
        h.expect_exit(r, 0)
        same_as_before(f"uninstall after the install killed after {written} files")

    written = killed_run(h, c, args, n_before, len(paths) // 3)
    print(f"killed after {written} files")
    r = h.run(c, args, timeout=300)
    h.expect_exit(r, 0)
    _, backups, _ = parse_record(c.target)
    copied = {b[4] for b in backups}
    check(copied == set(foreign) - {"readme.txt"} and len(backups) == len(copied),
          f"copies after the second install: {len(backups)}, of {len(copied - set(foreign))} own files")
    for size, sha, mtime, copy, rel in backups:
        with open(os.path.join(c.target, *copy.split("/")), "rb") as f:
            check(f.read() == foreign[rel], f"copy of {rel}")
    removed = killed_uninstall(h, c, wot, count_files(c.target), len(paths) // 4)
    print(f"uninstall killed after {removed} files")
    r = h.run(c, wot + ["--uninstall", "--no-progress"], timeout=300)
    h.expect_exit(r, 0)
    same_as_before("uninstall after the second install and a killed uninstall")


def case_crafted_record_bounds(h):
    """--uninstall on crafted records keeps its memory bounded (peak resident
    size of the process, natively): a record of 33 million damaged lines
    (reported, exit 3, kept in the record, which stays readable), a 4 GiB
    sparse file at a path the record names with another size, sizes of 6 GiB
    and 200 MiB that the record claims (the larger refused unread, the other
    hashed in pieces)."""
    if h.windows:
        return "the resident size of a process under Wine is Wine's too"
    c = h.client("crafted_record")
    os.makedirs(c.target, exist_ok=True)
    wot = h.path_words("--wot-path", c.client)
    record = os.path.join(c.target, "Ashveil-install-record.txt")

    # The peak of the program alone: GNU time starts it from a process of its
    # own (a child started from this harness directly would count the
    # harness's own peak, which exec keeps).
    measure = shutil.which("time", path="/usr/bin")
    peak_file = os.path.join(c.root, "peak.txt")

    def run_measured():
        env = h.env({})
        env["TMPDIR"] = c.tmp
        program = os.path.join(c.prog, os.path.basename(h.program))
        command = h.runner + [program] + wot + ["--uninstall", "--no-progress"]
        if measure:
            command = [measure, "-f", "%M", "-o", peak_file] + command
        p = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, cwd=c.root, timeout=300)
        mib = 0
        if measure:
            with open(peak_file, encoding="ascii") as f:
                mib = int(f.read().split()[-1]) // 1024
        return p.returncode, mib, p.stderr.decode("utf-8", "replace")

    # The floor: a record of one readable line.
    with open(record, "w", newline="\n") as f:
        f.write("Ashveil install record 1\nfolder\tnothing here\n")
    code, floor_mib, _ = run_measured()
    x = hashlib.sha256(b"x").hexdigest()
    lines = 33_000_000
    with open(record, "w", newline="\n") as f:
        f.write("Ashveil install record 1\n")
        f.write("x\n" * lines)
    code, mib, err = run_measured()
    print(f"floor {floor_mib} MiB; {lines} damaged lines: {mib} MiB" if measure else "no GNU time: peaks not measured")
    check(code == 3, f"exit {code}\n{err[:400]}")
    check(f"... and {lines - 10} more" in err, f"counted\n{err[:400]}")
    check(mib - floor_mib < 512, f"{mib} MiB for a record of {lines} damaged lines")
    check(os.path.getsize(record) <= 64 * 1024 * 1024, "the record written back stays readable")
    code, _, err = run_measured()  # the next run reads it
    check(code == 3 and "cannot be read" in err, f"read again: exit {code}\n{err[:400]}")

    os.makedirs(os.path.join(c.target, "vehicles"), exist_ok=True)
    os.makedirs(os.path.join(c.target, "Ashveil-backup", "vehicles"), exist_ok=True)
    sparse = {"vehicles/big.visual": 4 << 30, "vehicles/mid.visual": 200 << 20,
              "Ashveil-backup/vehicles/mid2.visual": 200 << 20}
    for rel, size in sparse.items():
        with open(os.path.join(c.target, *rel.split("/")), "wb") as f:
            f.truncate(size)
    with open(record, "w", newline="\n") as f:
        f.write("Ashveil install record 1\n")
        f.write(f"file\t100\t{x}\t0\tvehicles\\big.visual\n")
        f.write(f"file\t6442450944\t{x}\t0\tvehicles\\big6.visual\n")
        f.write(f"file\t{200 << 20}\t{x}\t0\tvehicles\\mid.visual\n")
        f.write(f"backup\t{3 << 30}\t{x}\t0\tAshveil-backup\\vehicles\\big3.visual\tvehicles\\big3.visual\n")
        f.write(f"backup\t{200 << 20}\t{x}\t0\tAshveil-backup\\vehicles\\mid2.visual\tvehicles\\mid2.visual\n")
    code, mib, err = run_measured()
    print(f"crafted sizes: {mib} MiB")
    check(code == 3, f"exit {code}\n{err[:400]}")
    check(mib - floor_mib < 64, f"{mib} MiB for records of crafted sizes")
    for rel, size in sparse.items():
        check(os.path.getsize(os.path.join(c.target, *rel.split("/"))) == size, f"{rel} kept")


GROUPS = {
    "basic": [case_full_install, case_selections, case_faulty_packages, case_quiet_run, case_operational_modes,
              case_remove_mods, case_mods_path, case_missing_list, case_client_not_located,
              case_no_usable_options, case_client_path_with_blanks, case_library_beside_program,
              case_library_cannot_be_placed, case_help_and_version, case_hostile_words, case_folder_not_found,
              case_find, case_find_today, case_hostile_texts_are_escaped, case_system_library, case_quoted_whole_option,
              case_paths_xml_outside_client, case_paths_xml_hostile_override, case_link_on_the_way_to_the_target,
              case_links_in_the_target,
              case_stop_during_removal, case_unreadable_folder_in_removal, case_long_list_bounded_threads,
              case_planted_libraries,
              case_uninstall, case_uninstall_keeps_changed_files, case_uninstall_after_removal,
              case_run_log, case_run_log_escapes_outside_texts, case_wotmod_forms, case_wotmod_conflict],
    "long": [case_library_copy_during_run, case_stop, case_quiet_on_display, case_killed_install,
             case_crafted_record_bounds, case_wotmod_killed_run, case_wotmod_killed_uninstall, case_wotmod_split],
}


def run_named_cases(cases, harness, only, work):
    """Runs (name, case) pairs on the harness, one line each; a case may return
    a reason it was skipped. The scratch folder goes when everything passed."""
    failed = 0
    for name, case in cases:
        if only and only not in name:
            continue
        t0 = time.monotonic()
        try:
            skipped = case(harness)
            status = f"skipped ({skipped})" if skipped else "ok"
        except Exception as e:  # one case failing must not hide the others
            failed += 1
            status = "FAILED"
            detail = str(e) if isinstance(e, Failure) else traceback.format_exc()
            print(f"--- {name}: {detail}", flush=True)
        print(f"{name}: {status} ({time.monotonic() - t0:.1f} s)", flush=True)
    if failed:
        print(f"{failed} case(s) failed")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--program", required=True, help="ashveil or Ashveil.exe")
    ap.add_argument("--runner", default="", help="prefix that runs the program (scripts/wine-run on win64)")
    ap.add_argument("--generator", required=True, help="scripts/fixtures/make_client.py")
    ap.add_argument("--library", required=True, help="the archive library file (7z.so or 7za.dll)")
    ap.add_argument("--closer", default="", help="Windows helper that closes the progress window")
    ap.add_argument("--cmakelists", default="", help="the top CMakeLists.txt (the program version)")
    ap.add_argument("--planted", default="", help="Windows: a DLL that leaves a marker file beside itself when loaded")
    ap.add_argument("--importer", default="", help="Windows: a program that imports VERSION.dll")
    ap.add_argument("--work", required=True, help="scratch folder (replaced)")
    ap.add_argument("--group", choices=sorted(GROUPS), default="basic")
    ap.add_argument("--only", help="run only cases whose name contains this text")
    args = ap.parse_args(argv)

    if os.path.exists(args.work):
        shutil.rmtree(args.work)
    os.makedirs(args.work)
    h = Harness(args)
    cases = [(case.__name__[len("case_"):], case) for case in GROUPS[args.group]]
    return run_named_cases(cases, h, args.only, args.work)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
