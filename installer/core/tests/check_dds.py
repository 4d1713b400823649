"""Writes textures with dds_write_tool and reads them back with independent
readers: Pillow always, ImageMagick too when it is installed. Each texture
must be a 4 x 4 image whose 16 pixels are all the requested colour.

usage: check_dds.py WORKDIR TOOL [RUNNER...]
RUNNER is the emulator that starts the tool (scripts/wine-run on win64).
"""
import os
import shutil
import struct
import subprocess
import sys

from PIL import Image

IMAGEMAGICK = "/usr/bin/convert"  # Debian's, not whatever comes first on PATH

TEXTURES = [
    "vehicles/tank_crash.dds",
    "vehicles/inside_crash.dds",
    "vehicles/track_crash.dds",
    "content/tank_map.dds",
    "content/train_map.dds",
    "content/train_crash.dds",
]

failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL:", msg)


def run_tool(work, tool, runner, *args):
    return subprocess.run(runner + [tool, *args], cwd=work, capture_output=True, text=True, timeout=300)


def pillow_pixels(path):
    with open(path, "rb") as f:
        header = f.read(128)
    bitcount = struct.unpack_from("<I", header, 88)[0]
    im = Image.open(path)
    if im.format != "DDS":
        raise AssertionError(f"Pillow reads {im.format}, not DDS")
    if im.mode == "RGB" and bitcount == 32:
        # Pillow before 10 unpacks 32-bit RGB without alpha as if it had 24
        # bits; the pixels still come from its own raw decoder.
        name, box, offset, (rawmode, stride, orientation) = im.tile[0]
        if len(rawmode) == 3:
            im.tile = [(name, box, offset, (rawmode + "X", stride, orientation))]
    return im.size, [tuple(p[:3]) for p in im.convert("RGB").getdata()]


def imagemagick_pixels(path):
    out = subprocess.run([IMAGEMAGICK, path, "-depth", "8", "rgb:-"], capture_output=True, check=True,
                         timeout=120).stdout
    size = subprocess.run(["/usr/bin/identify", "-format", "%w %h", path], capture_output=True, text=True,
                          check=True, timeout=120).stdout.split()
    return (int(size[0]), int(size[1])), [tuple(out[i:i + 3]) for i in range(0, len(out), 3)]


def check_texture(path, rgb):
    if not os.path.isfile(path):
        fail(f"{path}: not written")
        return
    if os.path.getsize(path) != 192:
        fail(f"{path}: {os.path.getsize(path)} bytes, not 192")
    readers = [("Pillow", pillow_pixels)]
    if os.path.exists(IMAGEMAGICK):
        readers.append(("ImageMagick", imagemagick_pixels))
    for name, reader in readers:
        try:
            size, pixels = reader(path)
        except Exception as e:  # a reader that cannot read the file is a failure too
            fail(f"{path}: {name} cannot read it: {e}")
            continue
        if size != (4, 4):
            fail(f"{path}: {name} size {size}, not (4, 4)")
        if pixels != [rgb] * 16:
            fail(f"{path}: {name} pixels {pixels}, expected 16 x {rgb}")


def main():
    work, tool = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runner = [a for a in sys.argv[3:] if a]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    # Every texture of the table below a fresh version folder.
    r = run_tool(work, tool, runner, "textures", "res_mods\\1.0", "#FF8000")
    if r.returncode != 0:
        fail(f"textures: exit {r.returncode}: {r.stderr}")
    for rel in TEXTURES:
        check_texture(os.path.join(work, "res_mods", "1.0", rel), (0xFF, 0x80, 0x00))

    cases = [
        (["text", "lower.dds", "#1a2b3c"], "lower.dds", (0x1A, 0x2B, 0x3C)),
        (["text", "marker.dds", "x00FF7f"], "marker.dds", (0x00, 0xFF, 0x7F)),
        (["text", "white.dds", "#FFFFFF"], "white.dds", (0xFF, 0xFF, 0xFF)),
        (["rgb", "rgb.dds", "10", "200", "30"], "rgb.dds", (10, 200, 30)),
        (["rgb", "black.dds", "0", "0", "0"], "black.dds", (0, 0, 0)),
    ]
    # Writing over a longer file leaves a complete texture.
    with open(os.path.join(work, "white.dds"), "wb") as f:
        f.write(b"x" * 5000)
    for args, rel, rgb in cases:
        r = run_tool(work, tool, runner, *args)
        if r.returncode != 0:
            fail(f"{args}: exit {r.returncode}: {r.stderr}")
        check_texture(os.path.join(work, rel), rgb)

    # A bad colour text is reported and touches nothing.
    r = run_tool(work, tool, runner, "text", "new\\vehicles\\tank_crash.dds", "#GG0000")
    if r.returncode != 2 or "EConvertError" not in r.stderr:
        fail(f"bad colour: exit {r.returncode}, stderr {r.stderr!r}")
    if os.path.exists(os.path.join(work, "new")):
        fail("bad colour created a folder")

    print("checked" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
