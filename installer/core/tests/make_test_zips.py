#!/usr/bin/env python3
"""ZIP archives for the tests of the 7-Zip binding, written by Python's zipfile.

The contents are simple formulas that test_seven_zip.cpp reproduces:
  mixed.zip      a folder, stored and deflated items, non-ASCII names (one
                 outside the Basic Multilingual Plane), an empty and a large item
  empty.zip      no items at all
  damaged.zip    a good item and one whose deflated data is corrupted
  truncated.zip  the first half of mixed.zip (its directory is gone)
  bad_directory.zip  mixed.zip with the signature of one central directory entry broken
  not_a_zip.pkg  plain text
"""

import os
import struct
import sys
import zipfile

DATE = (2015, 6, 1, 12, 0, 0)


def big_item():
    return bytes(((i * 7) ^ (i >> 9)) & 0xFF for i in range(3 << 20))


def lines_item(what, count):
    return "".join(f"line {i} of the {what} item\n" for i in range(count)).encode()


MIXED = [
    ("dir/", None, False),
    ("dir/stored.txt", b"stored content\n", True),
    ("dir/sub/deflated.visual", lines_item("deflated", 500), False),
    ("\u00dcn\u00efc\u00f6d\u00e9/\u0422\u0430\u043d\u043a_\u0444\u0430\u0439\u043b.visual", b"non-ascii name\n",
     False),
    ("emoji_\U0001F600.txt", b"astral plane\n", True),
    ("empty.bin", b"", False),
    ("big.bin", None, False),  # filled below
]


def write_zip(path, items):
    with zipfile.ZipFile(path, "w") as zf:
        for name, data, stored in items:
            info = zipfile.ZipInfo(name, DATE)
            info.create_system = 0
            if data is None:
                info.external_attr = 0x10
                zf.writestr(info, b"")
            else:
                info.external_attr = 0x20
                info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
                zf.writestr(info, data)


def corrupt_item(path, name):
    with zipfile.ZipFile(path) as zf:
        info = zf.getinfo(name)
    with open(path, "r+b") as f:
        f.seek(info.header_offset + 26)
        name_len, extra_len = struct.unpack("<HH", f.read(4))
        middle = info.header_offset + 30 + name_len + extra_len + info.compress_size // 2
        f.seek(middle)
        chunk = f.read(8)
        f.seek(middle)
        f.write(bytes(b ^ 0xA5 for b in chunk))


def main(out):
    os.makedirs(out, exist_ok=True)
    mixed = [(n, big_item() if n == "big.bin" else d, s) for n, d, s in MIXED]
    write_zip(os.path.join(out, "mixed.zip"), mixed)
    write_zip(os.path.join(out, "empty.zip"), [])
    damaged = os.path.join(out, "damaged.zip")
    write_zip(damaged, [("good.txt", lines_item("good", 100), False), ("bad.bin", lines_item("bad", 4000), False)])
    corrupt_item(damaged, "bad.bin")
    with open(os.path.join(out, "mixed.zip"), "rb") as f:
        data = f.read()
    with open(os.path.join(out, "truncated.zip"), "wb") as f:
        f.write(data[: len(data) // 2])
    bad = bytearray(data)
    entry = bad.find(b"PK\x01\x02", bad.find(b"PK\x01\x02") + 4)  # the second entry of the directory
    bad[entry:entry + 4] = b"PK\x09\x09"
    with open(os.path.join(out, "bad_directory.zip"), "wb") as f:
        f.write(bad)
    with open(os.path.join(out, "not_a_zip.pkg"), "wb") as f:
        f.write(b"This is a text file, not a package.\r\n" * 20)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
