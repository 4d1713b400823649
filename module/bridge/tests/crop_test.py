#!/usr/bin/env python3
"""Picture cropping on real pictures.

Makes pictures with Pillow (four flat quadrants of distinct colours), runs the
crop client once per case, and reads each JPEG back with Pillow: format, size,
and the colours of the flat areas within a JPEG tolerance (Wine's encoder
ignores the quality, so exact pixels cannot be asked for). Refusals must leave
their one log line and write nothing.
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys

from PIL import Image

W, H = 160, 120
COLOURS = {"tl": (220, 30, 30), "tr": (30, 200, 60), "bl": (40, 60, 210), "br": (230, 220, 40)}
TOLERANCE_MEAN = 20  # per channel, mean of a flat area
TOLERANCE_PIXEL = 60  # per channel, any single pixel of a flat area
MARGIN = 5  # pixels kept away from colour edges (chroma is subsampled)
CLIENT_TIMEOUT = 120


def quadrants():
    picture = Image.new("RGB", (W, H))
    for x in range(W):
        for y in range(H):
            key = ("t" if y < H // 2 else "b") + ("l" if x < W // 2 else "r")
            picture.putpixel((x, y), COLOURS[key])
    return picture


def make_pictures(work):
    picture = quadrants()
    picture.save(os.path.join(work, "quad.png"))
    picture.save(os.path.join(work, "quad.bmp"))
    picture.save(os.path.join(work, "quad.jpg"), quality=95, subsampling=0)
    picture.save(os.path.join(work, "quad72.png"), dpi=(72, 72))
    picture.save(os.path.join(work, "quad300.jpg"), quality=95, subsampling=0, dpi=(300, 300))
    with open(os.path.join(work, "notapicture.png"), "wb") as f:
        f.write(b"this is not a picture\n" * 10)


def expected_regions(left, top, width, height):
    """Flat areas of the crop: (box in crop coordinates, colour), margins kept."""
    regions = []
    mid_x, mid_y = W // 2 - left, H // 2 - top
    xs = [(0, mid_x, "l"), (mid_x, width, "r")]
    ys = [(0, mid_y, "t"), (mid_y, height, "b")]
    for y0, y1, row in ys:
        for x0, x1, col in xs:
            x0c, x1c = max(x0, 0) + MARGIN, min(x1, width) - MARGIN
            y0c, y1c = max(y0, 0) + MARGIN, min(y1, height) - MARGIN
            if x1c > x0c and y1c > y0c:
                regions.append(((x0c, y0c, x1c, y1c), COLOURS[row + col]))
    return regions


def check_colours(picture, regions):
    problems = []
    rgb = picture.convert("RGB")
    for (x0, y0, x1, y1), colour in regions:
        pixels = [rgb.getpixel((x, y)) for x in range(x0, x1) for y in range(y0, y1)]
        for channel in range(3):
            values = [p[channel] for p in pixels]
            mean = sum(values) / len(values)
            worst = max(abs(v - colour[channel]) for v in values)
            if abs(mean - colour[channel]) > TOLERANCE_MEAN or worst > TOLERANCE_PIXEL:
                problems.append(f"area {(x0, y0, x1, y1)} channel {channel}: mean {mean:.1f}, worst off {worst},"
                                f" expected {colour[channel]}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner", default="")
    parser.add_argument("--client", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    runner = shlex.split(args.runner) if args.runner else []

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    make_pictures(args.work)
    failures = []

    # Accepted: (name, source, destination, rectangle, client options); refused: (name, source,
    # rectangle, the words of the log line).
    accepted = [
        ("whole-picture", "quad.png", "out.jpg", (0, 0, W, H), []),
        ("inner-rectangle", "quad.png", "out.jpg", (37, 11, 81, 61), []),
        ("bmp-source", "quad.bmp", "out.jpg", (80, 60, 80, 60), []),
        ("jpeg-source", "quad.jpg", "out.jpg", (0, 60, 80, 60), []),
        ("touching-right-edge", "quad.png", "out.jpg", (1, 0, W - 1, H), []),
        ("single-pixel", "quad.png", "out.jpg", (3, 4, 1, 1), []),
        ("other-extension", "quad.png", "out.png", (37, 11, 81, 61), []),
        ("72-dpi-source", "quad72.png", "out.jpg", (37, 11, 81, 61), []),
        ("300-dpi-source", "quad300.jpg", "out.jpg", (37, 11, 81, 61), []),
        ("host-started-gdiplus", "quad.png", "out.jpg", (37, 11, 81, 61), ["--host-gdiplus"]),
    ]
    refused = [
        ("one-column-too-wide", "quad.png", (1, 0, W, H), "wrong coordinates!"),
        ("one-row-too-high", "quad.png", (0, 1, W, H), "wrong coordinates!"),
        ("negative-left", "quad.png", (-1, 0, 10, 10), "wrong coordinates!"),
        ("negative-top", "quad.png", (0, -1, 10, 10), "wrong coordinates!"),
        ("sum-overflows", "quad.png", (1, 0, 2147483647, 10), "wrong coordinates!"),
        ("zero-width", "quad.png", (0, 0, 0, 10), "DrawImage bad!"),
        ("negative-height", "quad.png", (10, 10, 10, -5), "DrawImage bad!"),
        ("left-beyond-negative-width", "quad.png", (W + 1, 0, -1, 10), "DrawImage bad!"),
        ("missing-source", "missing.png", (0, 0, 10, 10), "GetLastStatus bad!"),
        ("not-a-picture", "notapicture.png", (0, 0, 10, 10), "GetLastStatus bad!"),
        ("missing-destination-folder", "quad.png", (0, 0, 10, 10), "Save bad!"),
    ]

    def run(name, source, destination, rect, options):
        folder = os.path.join(args.work, name)
        os.makedirs(folder)
        command = runner + [args.client, *options, os.path.join("..", source), destination, *map(str, rect)]
        done = subprocess.run(command, cwd=folder, capture_output=True, timeout=CLIENT_TIMEOUT)
        log_path = os.path.join(folder, "Sharelet.txt")
        log = open(log_path, "rb").read().decode("latin-1") if os.path.exists(log_path) else ""
        return folder, done, log

    for name, source, destination, rect, options in accepted:
        folder, done, log = run(name, source, destination, rect, options)
        out = os.path.join(folder, destination)
        if done.returncode != 0:
            failures.append(f"{name}: crop failed (exit {done.returncode}), log {log!r}")
            continue
        if "[JpegUtils]" in log:
            failures.append(f"{name}: a successful crop logged {log!r}")
        with open(out, "rb") as f:
            if f.read(3) != b"\xff\xd8\xff":
                failures.append(f"{name}: not JPEG data")
        with Image.open(out) as picture:
            if picture.format != "JPEG":
                failures.append(f"{name}: Pillow reads {picture.format}")
            if picture.size != (rect[2], rect[3]):
                failures.append(f"{name}: size {picture.size}, expected {(rect[2], rect[3])}")
                continue
            if rect[2] == 1:
                # A lone pixel still has the colour of its quadrant.
                regions = [((0, 0, 1, 1), COLOURS["tl"])]
            else:
                regions = expected_regions(*rect)
            failures += [f"{name}: {p}" for p in check_colours(picture, regions)]

    for name, source, rect, message in refused:
        destination = os.path.join("nofolder", "out.jpg") if name == "missing-destination-folder" else "out.jpg"
        folder, done, log = run(name, source, destination, rect, [])
        expected = f"[JpegUtils] JpegUtils_CropPictureFile: {message}\r\n"
        if done.returncode != 1:
            failures.append(f"{name}: exit {done.returncode}, expected a refusal")
        if log.count("[JpegUtils]") != 1 or not log.endswith(expected):
            failures.append(f"{name}: log {log!r}, expected the line {expected!r}")
        if os.listdir(folder) != ["Sharelet.txt"]:
            failures.append(f"{name}: left files {sorted(os.listdir(folder))}")

    for failure in failures:
        print("FAIL", failure)
    print(f"{len(accepted) + len(refused)} cases, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
