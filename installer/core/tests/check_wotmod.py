"""Writes .wotmod packages with wotmod_write_tool and reads them back with
independent readers: Python's zipfile (every entry stored, a folder entry
for every folder, names below res/, meta.xml, CRCs, the bytes) and 7-Zip's
console `7zz t`. Also: the split past the entry and size limits, a package
given up or a process that dies leaves the previous package whole.

usage: check_wotmod.py WORKDIR TOOL [RUNNER...]
RUNNER is the emulator that starts the tool (scripts/wine-run on win64).
"""
import hashlib
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
import zipfile

SEVEN_ZIP = shutil.which("7zz") or shutil.which("7z")
TEXTURES = ["vehicles/tank_crash.dds", "vehicles/inside_crash.dds", "vehicles/track_crash.dds",
            "content/tank_map.dds", "content/train_map.dds", "content/train_crash.dds"]
failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL:", msg)


def model_bytes(n, size):
    b = bytearray(b"model %d\n" % n)
    while len(b) < size:
        b.append(ord("a") + (len(b) * 7 + n) % 26)
    return bytes(b)


def expected_files(count):
    out = {}
    for i in range(count):
        folder = (f"vehicles/german/Tank{i % 7}/crash/" if i % 2 else f"content/Railway/Train{i % 5}/normal/")
        out["res/" + folder + f"part{i}.visual_processed"] = model_bytes(i, 100 + (i * 37) % 3000)
    return out


def run_tool(work, tool, runner, *args):
    return subprocess.run(runner + [tool, *args], cwd=work, capture_output=True, text=True, timeout=600)


def packages(root):
    folder = os.path.join(root, "mods", "1.0")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def check_package(path, want_id, max_entries=65534):
    """The rules of one package; returns {name: bytes} of its files."""
    files = {}
    with open(path, "rb") as f:
        raw = f.read()
    if b"PK\x06\x06" in raw[-200:] or b"PK\x06\x07" in raw[-200:]:
        fail(f"{path}: a ZIP64 end record")
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        if len(infos) > max_entries:
            fail(f"{path}: {len(infos)} entries, more than {max_entries}")
        names = {i.filename for i in infos}
        bad = z.testzip()
        if bad is not None:
            fail(f"{path}: CRC of {bad} is wrong")
        for info in infos:
            if info.compress_type != zipfile.ZIP_STORED:
                fail(f"{path}: {info.filename} is not stored")
            if info.extra:
                fail(f"{path}: {info.filename} carries an extra field")
            if info.filename != "meta.xml" and not info.filename.startswith("res/"):
                fail(f"{path}: {info.filename} lies outside res/")
            if "\\" in info.filename:
                fail(f"{path}: {info.filename} has a backslash")
            parts = info.filename.rstrip("/").split("/")
            for k in range(1, len(parts)):
                folder = "/".join(parts[:k]) + "/"
                if folder not in names:
                    fail(f"{path}: no folder entry {folder} for {info.filename}")
            if info.is_dir():
                if info.file_size != 0 or not (info.external_attr & 0x10):
                    fail(f"{path}: folder entry {info.filename} is not a plain folder")
            elif info.filename != "meta.xml":
                files[info.filename] = z.read(info)
        if "meta.xml" not in names:
            fail(f"{path}: no meta.xml")
        else:
            root = ET.fromstring(z.read("meta.xml").decode("utf-8"))
            fields = {c.tag: c.text for c in root}
            if root.tag != "root" or fields.get("id") != want_id or fields.get("version") != "1.2.3.4":
                fail(f"{path}: meta.xml {fields}")
            if fields.get("name") != "Colours & \u0426\u0432\u0435\u0442\u0430" or \
                    fields.get("description") != "<flat> colours":
                fail(f"{path}: meta.xml texts {fields}")
    if SEVEN_ZIP:
        r = subprocess.run([SEVEN_ZIP, "t", path], capture_output=True, text=True, timeout=300)
        if r.returncode != 0 or "Everything is Ok" not in r.stdout:
            fail(f"{path}: 7-Zip's test fails: {r.stdout[-300:]} {r.stderr[-300:]}")
    return files


def check_written(work, tool, runner, name, count, *limits, want_packages=None):
    root = os.path.join(work, name)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    r = run_tool(work, tool, runner, "write", root, str(count), *limits)
    if r.returncode != 0:
        fail(f"{name}: exit {r.returncode}: {r.stderr.strip()}")
        return
    found = packages(root)
    ids = ["ashveil.colours"] + [f"ashveil.colours.{n}" for n in range(2, len(found) + 1)]
    if sorted(f"{i}_1.2.3.4.wotmod" for i in ids) != found:
        fail(f"{name}: packages {found}")
        return
    if want_packages is not None and len(found) != want_packages:
        fail(f"{name}: {len(found)} packages, not {want_packages}")
    seen = {}
    max_entries = int(limits[0]) if limits else 65534
    for pid in ids:
        for n, b in check_package(os.path.join(root, "mods", "1.0", f"{pid}_1.2.3.4.wotmod"), pid,
                                  max_entries).items():
            if n.lower() in seen:
                fail(f"{name}: {n} in {pid} and {seen[n.lower()]}")
            seen[n.lower()] = pid
            if n.startswith("res/vehicles/") or n.startswith("res/content/"):
                pass
    got = {}
    for pid in ids:
        with zipfile.ZipFile(os.path.join(root, "mods", "1.0", f"{pid}_1.2.3.4.wotmod")) as z:
            got.update({i.filename: z.read(i) for i in z.infolist() if not i.is_dir() and i.filename != "meta.xml"})
    # The size and SHA-256 the writer gives the install record are the file's.
    told = {line.split()[0]: line.split()[3:5] for line in r.stdout.splitlines() if line.startswith("ashveil.")}
    for pid in ids:
        path = os.path.join(root, "mods", "1.0", f"{pid}_1.2.3.4.wotmod")
        if told.get(pid) != [str(os.path.getsize(path)), sha(path)]:
            fail(f"{name}: {pid}: size and hash told {told.get(pid)}, the file has {os.path.getsize(path)} {sha(path)}")
    want = expected_files(count)
    if len(limits) > 2 and int(limits[2]) > 0:
        want["res/vehicles/large.visual_processed"] = model_bytes(-1, int(limits[2]))
    for t in TEXTURES:
        if "res/" + t not in got or len(got["res/" + t]) != 192:
            fail(f"{name}: texture {t} missing or not 192 bytes")
        got.pop("res/" + t, None)
    # The second save of part0 (another case, other bytes) is the same path: one entry, the first.
    if got != want:
        missing = sorted(set(want) - set(got))[:3]
        extra = sorted(set(got) - set(want))[:3]
        fail(f"{name}: files differ (missing {missing}, extra {extra})")
    if ("duplicates 1" if count else "duplicates 0") not in r.stdout:
        fail(f"{name}: duplicates not reported once: {r.stdout[-200:]}")


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def check_kept(work, tool, runner, mode):
    """A previous package stays whole when the next run gives up or dies."""
    root = os.path.join(work, mode)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    if run_tool(work, tool, runner, "write", root, "20").returncode != 0:
        fail(f"{mode}: first run failed")
        return
    pkg = os.path.join(root, "mods", "1.0", "ashveil.colours_1.2.3.4.wotmod")
    before = sha(pkg)
    r = run_tool(work, tool, runner, mode, root, "400")
    if mode == "abort" and r.returncode != 0:
        fail(f"{mode}: exit {r.returncode}: {r.stderr.strip()}")
    if mode == "die" and r.returncode == 0:
        fail("die: the process did not die")
    if sha(pkg) != before:
        fail(f"{mode}: the previous package changed")
    check_package(pkg, "ashveil.colours")
    left = [n for n in packages(root) if n.endswith(".tmp")]
    if mode == "abort" and left:
        fail(f"abort: temporaries left: {left}")


def main():
    work, tool, runner = sys.argv[1], sys.argv[2], sys.argv[3:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    check_written(work, tool, runner, "plain", 50, want_packages=1)
    check_written(work, tool, runner, "empty", 0, want_packages=1)
    # The split through the limits' seam: by entries, and by bytes.
    check_written(work, tool, runner, "split_entries", 300, "100")
    check_written(work, tool, runner, "split_bytes", 300, "65534", "60000")
    # Many entries past the writer's buffer, and one entry larger than it.
    check_written(work, tool, runner, "many", 20000, want_packages=1)
    check_written(work, tool, runner, "large_entry", 30, "65534", "2147483647", str(20 << 20), want_packages=1)
    # A buffer smaller than the entries and than the central directory: the
    # bytes before the entry being written go out while it is written.
    check_written(work, tool, runner, "small_buffer", 3000, "65534", "2147483647", "20000", "4096", want_packages=1)
    check_kept(work, tool, runner, "abort")
    check_kept(work, tool, runner, "die")
    # One file larger than a package can hold fails the run and leaves nothing.
    root = os.path.join(work, "too_large")
    os.makedirs(root)
    r = run_tool(work, tool, runner, "write", root, "100", "65534", "2000")
    if r.returncode != 2 or [n for n in packages(root) if n.endswith(".wotmod") or n.endswith(".tmp")]:
        fail(f"too_large: exit {r.returncode}, left {packages(root)}")
    if not SEVEN_ZIP:
        print("note: no 7-Zip console here, its test was left out")
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
