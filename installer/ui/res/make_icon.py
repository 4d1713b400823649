#!/usr/bin/env python3
"""Draws the program icon (32x32 and 16x16, 32-bit) and writes it as an .ico file.

The icon is generated at build time so that no binary asset lives in the tree:
a dark plate with a flat-coloured tank silhouette, the modification's idea.
"""
import struct
import sys


def draw(size):
    px = [[(0, 0, 0, 0)] * size for _ in range(size)]
    s = size / 32.0

    def fill(x0, y0, x1, y1, rgba):
        for y in range(int(y0 * s), int(y1 * s)):
            for x in range(int(x0 * s), int(x1 * s)):
                px[y][x] = rgba

    plate = (38, 42, 48, 255)
    body = (214, 88, 40, 255)
    dark = (120, 48, 22, 255)
    fill(1, 1, 31, 31, plate)
    fill(4, 18, 28, 25, body)      # hull
    fill(10, 12, 21, 18, body)     # turret
    fill(21, 14, 30, 16, body)     # gun
    fill(5, 25, 27, 28, dark)      # tracks
    return px


def bmp_entry(size):
    px = draw(size)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = b''.join(
        b''.join(struct.pack('BBBB', b, g, r, a) for (r, g, b, a) in px[y]) for y in reversed(range(size)))
    mask_row = ((size + 31) // 32) * 4
    mask = b'\0' * (mask_row * size)
    return header + rows + mask


def main(out):
    sizes = [32, 16]
    images = [bmp_entry(n) for n in sizes]
    data = struct.pack('<HHH', 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for n, img in zip(sizes, images):
        data += struct.pack('<BBBBHHII', n, n, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(out, 'wb') as f:
        f.write(data + b''.join(images))


if __name__ == '__main__':
    main(sys.argv[1])
