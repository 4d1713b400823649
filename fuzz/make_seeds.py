#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target: the kinds of input the unit
tests use (packets, command data, command lines, package lists, model bytes,
client files, item paths, colour values, install records), one file each, below OUT/<target>/."""

import hashlib
import os
import struct
import sys


def packet(command, data):
    return bytes([0x7E, len(data) & 0xFF, len(data) >> 8, command]) + data + bytes([0xBD])


def text_field(text, size):
    raw = text.encode()
    return raw + b"\0" * (size - len(raw))


def counted(*texts):
    """Counted fields: each length (NUL included) as a 32-bit number, then the texts."""
    raws = [t.encode() + b"\0" for t in texts]
    return b"".join(struct.pack("<I", len(r)) for r in raws) + b"".join(raws)


def model(*pieces):
    out = b"<root>"
    for p in pieces:
        out += p + b"<x>"
    return out + b" " * 16


def texture(path):
    run = b"diffuseMap" + path.encode()
    return bytes([len(run), 0, 0, 0]) + run


def seeds():
    fb = counted("token", "message")
    vk = counted("token", "message", "12345")
    commands = {
        "do_init": (6, b"\0"),
        "error_box": (10, text_field("Something failed", 256)),
        "prepare_pic": (11, struct.pack("<iiii", 10, 20, 300, 200) + text_field("C:\\shot.png", 260)
                        + text_field("C:\\crop.jpg", 260)),
        "post_fb": (12, fb[:8] + text_field("C:\\shot.jpg", 260) + fb[8:]),
        "post_vk": (13, vk[:12] + text_field("C:\\shot.jpg", 260) + vk[12:]),
        "check_fb": (14, counted("token")),
        "check_vk": (15, counted("token", "12345")),
    }
    out = {"fuzz_packet_parser": {}, "fuzz_commands": {}}
    selector = {6: 0, 10: 1, 11: 2, 12: 3, 13: 4, 14: 5, 15: 6}
    for name, (cmd, data) in commands.items():
        p = packet(cmd, data)
        # The parser's input: each read preceded by the byte that sizes it.
        chunks, i = b"", 0
        while i < len(p):
            n = min(63, len(p) - i)
            chunks += bytes([n - 1]) + p[i:i + n]
            i += n
        out["fuzz_packet_parser"][name] = chunks
        out["fuzz_commands"][name] = bytes([selector[cmd]]) + data
    out["fuzz_packet_parser"]["noise_then_packet"] = bytes([5]) + b"\x00\x7e\x01\x7e\xbd\x11" + bytes([9]) + packet(6, b"\0")

    out["fuzz_cmdline"] = {
        "options": b'--wot-path="C:\\Games\\World of Tanks" --DPT-mod=#FF0000 --no-progress',
        "raw": b'"C:\\Program Files\\Ashveil.exe" "--wot-path=C:\\Games\\World of Tanks" -e',
        "mixed": b"/no-error --operational-mode 2 --DPT-mod 'a \"b\" c' --enable-remove-mods stray",
        "bad": b"--operational-mode abc --other=5 -",
    }
    out["fuzz_pkg_list"] = {
        "list": b"# tanks\r\nres\\packages\\vehicles_level_01.pkg\r\n R04_T-34\r\n\tcrash\r\n\r\n"
                b"res\\packages\\vehicles_level_02.pkg\n  hull\rres\\packages\\shared_content.PKG\n",
        "cyrillic": "res\\packages\\танки.pkg\r\n Т-34\r\n".encode("cp1251"),
    }
    crash = b"shaders/std_effects/PBS_tank_crash.fx"
    out["fuzz_byte_patcher"] = {
        "shader": bytes([0]) + model(crash, texture("vehicles/russian/R04_T-34/T-34_hull_crash.dds")),
        "inside": bytes([1]) + model(texture("vehicles/x/Tank_Inside_01.dds"), texture("vehicles/x/hull.dds")),
        "train": bytes([2]) + model(texture("content/Trains/train_crash.dds")),
        "replace": bytes([3 | 16 | 32]) + b"abcabcXYZabcabc" * 3,
        "malformed": bytes([1]) + b"<root>" + bytes([200, 0, 0, 0]) + b"diffuseMapcontent/x.dds" + b" " * 12,
    }
    version = b"<version.xml>\r\n\t<version>  v.0.9.15.1 #582\t</version>\r\n</version.xml>\r\n"
    out["fuzz_client_xml"] = {
        "client": b"<root>\r\n\t<Paths>\r\n\t\t<Path>./res_mods/0.9.15.1</Path>\r\n\t\t<Path>./res</Path>\r\n"
                  b"\t</Paths>\r\n</root>\r\n\0" + version,
        "escape": b"<Path>./res_mods/../../outside</Path>\0" + version,
        "windows_dots": b"<Path>.\\res_mods\\.. \\. .\\x</Path>\0<version> v.0.9.16 Common Test #1073 </version>",
        "unterminated": b"<Path>./res_mods/0.9.15.1\0<version> v.0.9.15.1 #582",
        "client_res": b"<Path>./res_mods/../res</Path>\0" + version,
        "control": b"<Path>./res_mods/0.9.\x1b[2J15.1\x7f</Path>\0" + version,
    }
    out["fuzz_item_path"] = {
        "hull": b"vehicles\\russian\\R04_T-34\\crash\\T-34_hull.visual_processed",
        "escape": b"content\\..\\..\\normal\\evil.visual",
        "device": b"vehicles\\CON.visual",
        "dots": b"vehicles\\. .\\x\\crash\\Gun.visual",
        "stream": b"vehicles\\x:stream\\normal\\a.visual",
        "superscript_port": "vehicles\\COM\u00b9.visual".encode(),
        "nul": b"vehicles\\..\0\\crash\\Hull.visual",
    }
    out["fuzz_colour_dds"] = {
        "hash": b"#FF8000", "word": b"red", "anywhere": b"zz1a2B3cz", "short": b"#12345",
        "prefixed": b"0x00FF00",
    }
    # Records: every kind of line, on the scratch tree of fuzz_uninstall (all
    # its files hold "x"), and hostile ones that lead outside or through links.
    x = hashlib.sha256(b"x").hexdigest().upper()
    header = b"Ashveil install record 1\n"
    lines = {
        "own_file": f"file\t1\t{x}\t0\tvehicles\\x.visual",
        "through_link": f"file\t1\t{x}\t0\tvehicles\\out\\x.visual",
        "link_at_name": f"file\t1\t{x}\t0\tvehicles\\gun.visual",
        "outside": f"file\t1\t{x}\t0\t..\\out\\x.visual",
        "intent": f"intent\t1\t{x}\tvehicles\\out\\crash\\x.visual",
        "backup": f"backup\t1\t{x}\t0\tAshveil-backup\\vehicles\\x.visual\tvehicles\\x.visual",
        "backup_through_link": f"backup\t1\t{x}\t0\tAshveil-backup\\vehicles\\x.visual\tvehicles\\out\\new.visual",
        "folders": "folder\tvehicles\nfolder\tvehicles\\out\nfolder\t.",
        "run": "run\t12345",
        "crafted_size": f"file\t6442450944\t{x}\t0\tvehicles\\x.visual",
        "package": f"package\t1\t{x}\t0\tvehicles\\out\\x.wotmod",
        "package_intent": f"package-intent\t-\t-\tvehicles\\out\\x.wotmod\npackage-intent\t1\t{x}\tvehicles\\x.wotmod",
    }
    records = {name: header + line.encode() + b"\n" for name, line in lines.items()}
    records["all"] = header + "\r\n".join(lines.values()).encode() + b"\r\n"
    records["damaged"] = header + b"file\tdamaged\n" * 50 + b"\xEF\xBB\xBFnot a line\n"
    out["fuzz_install_record"] = records
    out["fuzz_uninstall"] = dict(records)
    return out


def main(argv):
    if len(argv) != 1:
        print(__doc__)
        return 2
    for target, files in seeds().items():
        folder = os.path.join(argv[0], target)
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
