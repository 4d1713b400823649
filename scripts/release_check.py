#!/usr/bin/env python3
"""Checks scripts/release: package names and file lists, the version every
program in them reports, and code signing.

Two release runs into scratch folders: one without a certificate (packages
unsigned, and the script says so) and one with a throwaway self-signed
certificate made here with openssl (Ashveil.exe and ShareletDll.dll signed,
verified with `osslsigncode verify`; the password reaches osslsigncode through
a file, never on its command line). The Windows programs' version resources
are read with the small PE parser below; the native program runs with
--version; the win64 programs of the signed package run under wine64.

The script's own rules are also checked without building anything, with
stand-ins for the bootstrap, cmake, cpack, osslsigncode and the import check
in a copy of the script's tree: the signing password leaves the environment
before the bootstrap and the builds run, a package cpack did not make or one
the import check refuses fails the script, and nothing is called made that
was not.

Usage: release_check.py WORK_DIR                (Python standard library only)
       release_check.py --script-only WORK_DIR  (the stand-in runs alone)
"""

import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import zipfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PASSWORD = "throwaway-p@ss word"


class Failure(AssertionError):
    pass


def check(cond, text):
    if not cond:
        raise Failure(text)


def project_version():
    with open(os.path.join(TOP, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(Ashveil VERSION ([0-9.]+)", f.read()).group(1)


# -- PE version resource --------------------------------------------------------

def pe_file_version(data):
    """The four numbers of VS_FIXEDFILEINFO's file version, read through the PE
    headers and the resource directory (type 16, first name, first language)."""
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    check(data[pe:pe + 4] == b"PE\0\0", "no PE signature")
    sections_count, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    dirs = opt + (96 if magic == 0x10B else 112)
    rsrc_rva, _ = struct.unpack_from("<II", data, dirs + 2 * 8)
    check(rsrc_rva, "no resource directory")
    sections = []
    for i in range(sections_count):
        s = opt + opt_size + 40 * i
        vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, s + 8)
        sections.append((va, max(vsize, rawsize), rawptr))

    def off(rva):
        for va, size, raw in sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise Failure(f"RVA {rva:#x} in no section")

    base = off(rsrc_rva)

    def entries(directory):
        named, ids = struct.unpack_from("<HH", data, directory + 12)
        for i in range(named + ids):
            yield struct.unpack_from("<II", data, directory + 16 + 8 * i)

    def find(directory, wanted=None):
        for name, target in entries(directory):
            if wanted is None or name == wanted:
                return target
        raise Failure(f"resource {wanted} missing")

    t = find(base, 16)
    n = find(base + (t & 0x7FFFFFFF))
    lang = find(base + (n & 0x7FFFFFFF))
    data_rva, size = struct.unpack_from("<II", data, base + lang)
    block = data[off(data_rva):off(data_rva) + size]
    key = "VS_VERSION_INFO".encode("utf-16-le")
    check(block[6:6 + len(key)] == key, "no VS_VERSION_INFO")
    fixed = (6 + len(key) + 2 + 3) & ~3
    sig, _, ms, ls = struct.unpack_from("<IIII", block, fixed)
    check(sig == 0xFEEF04BD, "no fixed file information")
    return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"


# -- runs -----------------------------------------------------------------------

def run_release(out, env_extra, fake_bin):
    env = dict(os.environ)
    for k in ("ASHVEIL_SIGN_PKCS12", "ASHVEIL_SIGN_PASSWORD", "ASHVEIL_SIGN_PASSWORD_FILE", "ASHVEIL_SIGN_TIMESTAMP"):
        env.pop(k, None)
    env.update(env_extra)
    env["PATH"] = fake_bin + os.pathsep + env["PATH"]
    p = subprocess.run([os.path.join(TOP, "scripts", "release"), "--no-bootstrap", "--out", out], env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=3600)
    check(p.returncode == 0, f"release failed ({p.returncode})\n{p.stdout}\n{p.stderr}")
    return p.stdout + p.stderr


def make_certificate(work):
    key, cert, p12, pw = (os.path.join(work, n) for n in ("key.pem", "cert.pem", "sign.p12", "pw"))
    with open(pw, "w") as f:
        f.write(PASSWORD)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=Ashveil test signing", "-addext", "extendedKeyUsage=codeSigning"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12,
                    "-passout", "file:" + pw], check=True, capture_output=True)
    return cert, p12


def fake_osslsigncode(work):
    """osslsigncode first on PATH: records its arguments, then runs the real one."""
    real = shutil.which("osslsigncode")
    check(real, "osslsigncode is not installed")
    folder = os.path.join(work, "bin")
    os.makedirs(folder, exist_ok=True)
    log = os.path.join(work, "osslsigncode.args")
    script = os.path.join(folder, "osslsigncode")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{log}"\nexec "{real}" "$@"\n')
    os.chmod(script, 0o755)
    return folder, log


def check_packages(out, version, signed, cert):
    names = sorted(n for n in os.listdir(out) if not n.startswith("."))
    expected = sorted([f"Ashveil-{version}-win32.zip", f"Ashveil-{version}-win64.zip",
                       f"ashveil-{version}-linux-x86_64.tar.gz"])
    check(names == expected, f"packages {names}, expected {expected}")
    unpacked = {}
    for system in ("win32", "win64"):
        name = f"Ashveil-{version}-{system}"
        folder = os.path.join(out, "unpacked", system)
        with zipfile.ZipFile(os.path.join(out, name + ".zip")) as z:
            files = sorted(i.filename for i in z.infolist() if not i.is_dir())
            check(files == sorted(f"{name}/{n}" for n in ("Ashveil.exe", "ShareletDll.dll", "Make lists.cmd",
                                                          "README.md")),
                  f"{name}.zip holds {files}")
            cmd = z.read(f"{name}/Make lists.cmd")
            check(b'"%~dp0Ashveil.exe" --make-lists %*\r\n' in cmd and b"\n" not in cmd.replace(b"\r\n", b""),
                  f"{name}: Make lists.cmd runs Ashveil.exe --make-lists, with CR LF line ends\n{cmd!r}")
            z.extractall(folder)
        root = os.path.join(folder, name)
        with open(os.path.join(root, "Ashveil.exe"), "rb") as f:
            exe = f.read()
        (machine,) = struct.unpack_from("<H", exe, struct.unpack_from("<I", exe, 0x3C)[0] + 4)
        check(machine == (0x14C if system == "win32" else 0x8664), f"{system}: machine {machine:#x}")
        check(pe_file_version(exe) == version, f"{system}: Ashveil.exe reports {pe_file_version(exe)}")
        with open(os.path.join(TOP, "README.md"), "rb") as a, open(os.path.join(root, "README.md"), "rb") as b:
            check(a.read() == b.read(), f"{system}: README differs")
        for program in ("Ashveil.exe", "ShareletDll.dll"):
            v = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", os.path.join(root, program)],
                               capture_output=True, text=True)
            text = v.stdout + v.stderr
            if signed:
                check(v.returncode == 0 and "Signature verification: ok" in text, f"{system} {program}:\n{text}")
            else:
                check(v.returncode != 0, f"{system} {program} is signed without a certificate\n{text}")
        unpacked[system] = root

    name = f"ashveil-{version}-linux-x86_64"
    folder = os.path.join(out, "unpacked", "linux")
    with tarfile.open(os.path.join(out, name + ".tar.gz")) as t:
        members = {m.name: m for m in t.getmembers() if m.isfile()}
        check(sorted(members) == sorted(f"{name}/{n}" for n in ("ashveil", "ashveil-help.txt", "README.md")),
              f"{name}.tar.gz holds {sorted(members)}")
        check(members[f"{name}/ashveil"].mode & stat.S_IXUSR, "ashveil is not executable")
        t.extractall(folder)
    program = os.path.join(folder, name, "ashveil")
    p = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=60)
    check(p.returncode == 0 and p.stdout.startswith(f"ashveil {version}\n"), f"ashveil --version: {p}")
    with open(os.path.join(folder, name, "ashveil-help.txt"), encoding="utf-8") as f:
        help_text = f.read()
    p = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=60)
    check(help_text.startswith("Usage: ashveil ") and "--find" in help_text, "help text file")
    check(help_text.split("program's folder")[0] == p.stdout.split("program's folder")[0], "help file differs")
    check("/build/" not in help_text, "the help file names the build folder")
    return unpacked


def run_windows_programs(root, work):
    """The signed win64 programs still run: Ashveil.exe without a client
    (exit 2, no window: --no-error), ShareletDll.dll loads (rundll32 has no
    entry to call: loading is what counts, so only a crash fails). "Make
    lists.cmd" makes the list beside Ashveil.exe from a sample client."""
    runner = os.path.join(TOP, "scripts", "wine-run")
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    p = subprocess.run([runner, os.path.join(root, "Ashveil.exe"), "--no-error", "--wot-path=", "--DPT-mod=#FF0000"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=300, env=env)
    check(p.returncode == 2, f"Ashveil.exe under wine64: exit {p.returncode}\n{p.stderr[-2000:]!r}")

    client = os.path.join(work, "client")
    subprocess.run([sys.executable, os.path.join(TOP, "scripts", "fixtures", "make_client.py"), client,
                    "--lists-dir", os.path.join(work, "lists")], check=True, capture_output=True, timeout=300)
    windows = "Z:" + os.path.abspath(client).replace("/", "\\")
    cmd = "Z:" + os.path.abspath(os.path.join(root, "Make lists.cmd")).replace("/", "\\")
    p = subprocess.run([runner, "cmd", "/c", cmd, "--no-error", f"--wot-path={windows}"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=300, env=env)
    check(p.returncode == 0, f"Make lists.cmd under wine64: exit {p.returncode}\n{p.stderr[-2000:]!r}")
    with open(os.path.join(root, "CrashTanks.cfg"), encoding="latin-1") as f:
        lines = [line.strip() for line in f if not line.startswith("#")]
    check(lines == ["res\\packages\\vehicles_level_01.pkg", "res\\packages\\vehicles_level_02.pkg"],
          f"the list Make lists.cmd made: {lines}")


# -- the script's own rules, with stand-ins --------------------------------------

FAKE_BOOTSTRAP = """#!/bin/sh
env > "$FAKE_LOG/bootstrap.env"
"""

# cmake: records its environment; cpack: makes the package its build would
# make (unless FAKE_NO_PACKAGE names the preset), after recording what it
# sees of the password.
FAKE_CMAKE = """#!/bin/sh
env > "$FAKE_LOG/cmake.$$.env"
"""

FAKE_CPACK = """#!/usr/bin/env python3
import os, re, stat, sys
args = sys.argv[1:]
config = args[args.index("--config") + 1]
out = args[args.index("-B") + 1]
preset = os.path.basename(os.path.dirname(config))
log = os.environ["FAKE_LOG"]
with open(os.path.join(log, "cpack." + preset + ".env"), "w") as f:
    f.write("\\n".join(f"{k}={v}" for k, v in os.environ.items()))
pw = os.environ.get("ASHVEIL_SIGN_PASSWORD_FILE", "")
if pw:
    st = os.stat(pw)
    with open(pw) as f, open(os.path.join(log, "cpack." + preset + ".password"), "w") as g:
        g.write(f"{stat.S_IMODE(st.st_mode):o} " + f.read())
if preset in os.environ.get("FAKE_NO_PACKAGE", "").split(","):
    sys.exit(0)
version = re.search(r"project\\(Ashveil VERSION ([0-9.]+)", open(os.path.join(os.environ["FAKE_TOP"], "CMakeLists.txt")).read()).group(1)
name = {"win32": f"Ashveil-{version}-win32.zip", "win64": f"Ashveil-{version}-win64.zip"}.get(
    preset, f"ashveil-{version}-linux-{os.uname().machine.lower()}.tar.gz")
os.makedirs(out, exist_ok=True)
with open(os.path.join(out, name), "wb") as f:
    f.write(b"package of " + preset.encode())
"""

FAKE_CHECK_IMPORTS = """#!/usr/bin/env python3
import os, sys
with open(os.path.join(os.environ["FAKE_LOG"], "check_imports.args"), "a") as f:
    f.write(" ".join(sys.argv[1:]) + "\\n")
refused = [p for p in sys.argv[1:] if any(r and r in p for r in os.environ.get("FAKE_REFUSE", "").split(","))]
sys.exit(1 if refused else 0)
"""


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def script_tree(work):
    """A copy of scripts/release in a tree of its own, with stand-ins around it."""
    top = os.path.join(work, "top")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(top, "scripts"))
    shutil.copy2(os.path.join(TOP, "scripts", "release"), os.path.join(top, "scripts", "release"))
    shutil.copy2(os.path.join(TOP, "CMakeLists.txt"), os.path.join(top, "CMakeLists.txt"))
    write_script(os.path.join(top, "scripts", "bootstrap"), FAKE_BOOTSTRAP)
    write_script(os.path.join(top, "scripts", "check_imports.py"), FAKE_CHECK_IMPORTS)
    fake_bin = os.path.join(work, "bin")
    os.makedirs(fake_bin)
    write_script(os.path.join(fake_bin, "cmake"), FAKE_CMAKE)
    write_script(os.path.join(fake_bin, "cpack"), FAKE_CPACK)
    write_script(os.path.join(fake_bin, "osslsigncode"), "#!/bin/sh\nexit 0\n")
    return top, fake_bin


def run_script(work, env_extra, args=()):
    top, fake_bin = script_tree(work)
    log = os.path.join(work, "log")
    os.makedirs(log)
    out = os.path.join(work, "out")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ASHVEIL_SIGN_", "FAKE_"))}
    env.update({"PATH": fake_bin + os.pathsep + env["PATH"], "FAKE_LOG": log, "FAKE_TOP": top,
                "TMPDIR": os.path.join(work, "tmp")})
    os.makedirs(env["TMPDIR"])
    env.update(env_extra)
    p = subprocess.run([os.path.join(top, "scripts", "release"), "--out", out] + list(args), env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    return p, log, out


def script_cases(work, version):
    """(name, function) of the script's own rules, each in a folder of its own."""
    os.makedirs(work, exist_ok=True)
    p12 = os.path.join(work, "fake.p12")
    packages = sorted([f"Ashveil-{version}-win32.zip", f"Ashveil-{version}-win64.zip",
                       f"ashveil-{version}-linux-{os.uname().machine.lower()}.tar.gz"])

    def made(out):
        return sorted(n for n in os.listdir(out) if not n.startswith(".")) if os.path.isdir(out) else []

    def password_stays_out_of_the_environment():
        secret = "s3cret-" + str(os.getpid())
        p, log, out = run_script(os.path.join(work, "password"),
                                 {"ASHVEIL_SIGN_PKCS12": p12, "ASHVEIL_SIGN_PASSWORD": secret})
        check(p.returncode == 0, f"release failed ({p.returncode})\n{p.stdout}\n{p.stderr}")
        envs = [n for n in os.listdir(log) if n.endswith(".env")]
        check("bootstrap.env" in envs and any(n.startswith("cmake.") for n in envs), f"stand-ins not run: {envs}")
        for name in envs:
            with open(os.path.join(log, name)) as f:
                text = f.read()
            check(secret not in text and "ASHVEIL_SIGN_PASSWORD=" not in text,
                  f"{name}: the password is in the environment")
        for preset in ("win32", "win64"):
            with open(os.path.join(log, f"cpack.{preset}.password")) as f:
                mode, _, text = f.read().partition(" ")
            check(mode == "600" and text == secret, f"{preset}: password file {mode} {text!r}")
        check(not os.listdir(os.path.join(work, "password", "tmp")), "the password file stayed")
        check(made(out) == packages, f"packages {made(out)}")

    def missing_package_fails():
        for preset in ("win32", "win64", "linux-release"):
            p, _, out = run_script(os.path.join(work, "missing_" + preset), {"FAKE_NO_PACKAGE": preset})
            check(p.returncode != 0, f"{preset}: exit 0 without its package\n{p.stdout}\n{p.stderr}")
            check("release: cpack made no " in p.stderr, f"{preset}: no message\n{p.stderr}")
            check("packages in" not in p.stdout, f"{preset}: packages announced\n{p.stdout}")

    def refused_imports_fail():
        p, log, out = run_script(os.path.join(work, "imports"), {"FAKE_REFUSE": "-win64.zip"})
        check(p.returncode != 0, f"exit 0 with refused imports\n{p.stdout}\n{p.stderr}")
        check(f"Ashveil-{version}-win64.zip" not in made(out), f"refused package released: {made(out)}")
        with open(os.path.join(log, "check_imports.args")) as f:
            checked = f.read().split()
        check(any(c.endswith("-win32.zip") for c in checked) and any(c.endswith("-win64.zip") for c in checked),
              f"packages checked: {checked}")

    def complete_run():
        p, log, out = run_script(os.path.join(work, "complete"), {}, ["--no-bootstrap"])
        check(p.returncode == 0, f"release failed ({p.returncode})\n{p.stdout}\n{p.stderr}")
        check(not os.path.exists(os.path.join(log, "bootstrap.env")), "--no-bootstrap ran the bootstrap")
        check(made(out) == packages, f"packages {made(out)}")
        check("no code-signing certificate" in p.stdout and "packages in" in p.stdout, p.stdout)

    with open(p12, "wb") as f:
        f.write(b"not a certificate: the stand-ins never read it")
    return [("script_password_out_of_environment", password_stays_out_of_the_environment),
            ("script_missing_package_fails", missing_package_fails),
            ("script_refused_imports_fail", refused_imports_fail),
            ("script_complete_run", complete_run)]


def main(argv):
    script_only = argv[:1] == ["--script-only"]
    if script_only:
        argv = argv[1:]
    if len(argv) != 1:
        print(__doc__)
        return 2
    work = os.path.abspath(argv[0])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    version = project_version()
    failed = 0

    def case(name, fn):
        nonlocal failed
        try:
            fn()
            print(f"{name}: ok", flush=True)
        except Exception as e:  # report every case
            failed += 1
            print(f"{name}: FAILED\n{e}", flush=True)

    for name, fn in script_cases(os.path.join(work, "script"), version):
        case(name, fn)
    if script_only:
        if not failed:
            shutil.rmtree(work, ignore_errors=True)
        return 1 if failed else 0
    cert, p12 = make_certificate(work)
    fake_bin, args_log = fake_osslsigncode(work)

    def unsigned():
        out = os.path.join(work, "unsigned")
        log = run_release(out, {}, fake_bin)
        check("no code-signing certificate (ASHVEIL_SIGN_PKCS12): the packages are unsigned" in log, log)
        check(not os.path.exists(args_log), "osslsigncode ran without a certificate")
        check_packages(out, version, False, cert)

    def signed():
        out = os.path.join(work, "signed")
        log = run_release(out, {"ASHVEIL_SIGN_PKCS12": p12, "ASHVEIL_SIGN_PASSWORD": PASSWORD}, fake_bin)
        check("signing Ashveil.exe and ShareletDll.dll" in log, log)
        with open(args_log) as f:
            calls = [line for line in f.read().splitlines() if line.startswith("sign ")]
        check(len(calls) == 4, f"osslsigncode sign calls: {calls}")
        for call in calls:
            check(PASSWORD not in call and "-readpass" in call and " -t" not in call, f"command line: {call}")
        roots = check_packages(out, version, True, cert)
        run_windows_programs(roots["win64"], os.path.join(work, "programs"))

    def wrong_password():
        out = os.path.join(work, "wrong")
        env = dict(os.environ, ASHVEIL_SIGN_PKCS12=p12, ASHVEIL_SIGN_PASSWORD="not it")
        env["PATH"] = fake_bin + os.pathsep + env["PATH"]
        p = subprocess.run([os.path.join(TOP, "scripts", "release"), "--no-bootstrap", "--out", out], env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=3600)
        check(p.returncode != 0, "a wrong password still made packages")
        check(not [n for n in os.listdir(out) if n.endswith(".zip")], f"packages made: {os.listdir(out)}")

    case("unsigned", unsigned)
    case("signed", signed)
    case("wrong_password", wrong_password)
    if failed:
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
