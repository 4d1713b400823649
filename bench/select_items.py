#!/usr/bin/env python3
"""Lists, per package, the model files the installer extracts in a run with all six items chosen.

Reads the three package lists the installer reads (CrashTanks.cfg, MapTanks.cfg,
Trains.cfg) and the fixture generator's manifest (every item of every package),
and applies the installer's own item rules:

  * folder items are skipped;
  * the item is listed: the entry names no fragments, or the item path (with
    backslashes, letters A-Z folded) contains one of them;
  * the worker's item condition holds:
      CrashTanks  part kind is chassis, hull, gun or turret (a .visual or
                  .visual_processed file whose name contains "chassis", "hull",
                  "gun" or "turret") and the folder kind is crash;
      MapTanks    folder kind is normal or crash;
      Trains      folder kind is normal or crash;
  * with all six items chosen every patch step of the worker runs, so each item
    that passes is extracted; the run writes into an empty folder, so no item
    is skipped because its target exists.

Writes one list file per package (archive item names as stored, one a line,
for `7zz x <package> @<list> -spd`) and a task file with one line
"<package path>\t<list path>" per package, in list order. A package named by
more than one list gets the union of its items and one 7zz call. Prints the
number of selected items.

An item whose path would leave the target folder makes the installer stop that
package with an error, so a comparison with it would be meaningless: such an
item is refused here.
"""

import argparse
import json
import os
import sys

LISTS = [  # (list file, modification)
    ("CrashTanks.cfg", "CrashTanks"),
    ("MapTanks.cfg", "MapTanks"),
    ("Trains.cfg", "Trains"),
]

_FOLD = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def lower_az(text):
    return text.translate(_FOLD)


def trim(text):
    return text.strip("".join(chr(c) for c in range(33)))


def load_pkg_list(path):
    """[(package line, [fragments])] in list order, read like the installer reads it."""
    entries = []
    if not os.path.exists(path):
        return entries
    with open(path, "rb") as f:
        content = f.read().decode("utf-8", "replace")
    for line in content.replace("\r\n", "\n").replace("\r", "\n").split("\n"):
        t = trim(line)
        if not t or t.startswith("#"):
            continue
        sep = max(t.rfind("\\"), t.rfind(":"))
        dot = t.rfind(".")
        if dot >= 0 and dot > sep and t[dot:] == ".pkg":
            entries.append((t, []))
        elif line.startswith(" ") and entries:
            entries[-1][1].append(t)
    return entries


def split_path(path):
    """(folder with its trailing separator, file name); separators are \\ / and :."""
    for i in range(len(path), 0, -1):
        if path[i - 1] in "\\/:":
            return path[:i], path[i:]
    return "", path


def part_kind(path):
    name = lower_az(split_path(path)[1])
    if not (name.endswith(".visual") or name.endswith(".visual_processed")):
        return 0
    for kind, word in ((1, "chassis"), (2, "hull"), (3, "gun"), (4, "turret")):
        if word in name:
            return kind
    return 0


def folder_kind(path):
    folder = lower_az(split_path(path)[0])
    for kind, word in ((1, "\\normal\\"), (2, "\\crash\\"), (3, "\\collision\\")):
        if word in folder:
            return kind
    return 0


def is_listed(path, fragments):
    if not fragments:
        return True
    low = lower_az(path)
    return any(f and lower_az(f) in low for f in fragments)


def condition(modification, path):
    pk, fk = part_kind(path), folder_kind(path)
    if modification == "CrashTanks":
        return pk != 0 and fk == 2
    return fk in (1, 2)


DEVICES = {"con", "prn", "aux", "nul", "conin$", "conout$"} | {f"{d}{k}" for d in ("com", "lpt") for k in range(1, 10)}


def is_safe(path):
    if not path or path[0] in "\\/" or ":" in path:
        return False
    for part in path.replace("/", "\\").split("\\"):
        if part == ".." or (part.strip(". ") == "" and part.count(".") >= 2):
            return False
        if lower_az(part.split(".")[0]).rstrip(" ") in DEVICES:
            return False
    return True


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--manifest", required=True, help="manifest written by make_client.py --manifest")
    ap.add_argument("--lists-dir", required=True, help="folder of the three package lists")
    ap.add_argument("--client", required=True, help="client folder (package lines are relative to it)")
    ap.add_argument("--out", required=True, help="folder for the list files and tasks.txt (emptied)")
    args = ap.parse_args(argv)

    with open(args.manifest, encoding="utf-8") as f:
        packages = json.load(f)["packages"]
    by_key = {rel.replace("/", "\\").lower(): rel for rel in packages}

    selected = {}  # package rel path -> ordered set of item names
    order = []
    for list_file, modification in LISTS:
        for pkg_line, fragments in load_pkg_list(os.path.join(args.lists_dir, list_file)):
            rel = by_key.get(pkg_line.lower())
            if rel is None:
                raise SystemExit(f"{list_file}: package {pkg_line} is not in the manifest")
            if rel not in selected:
                selected[rel] = {}
                order.append(rel)
            for item in packages[rel]:
                if item["folder"]:
                    continue
                path = item["name"].replace("/", "\\")
                if is_listed(path, fragments) and condition(modification, path):
                    if not is_safe(path):
                        raise SystemExit(f"{rel}: item {item['name']} would leave the target folder")
                    selected[rel][item["name"]] = True

    os.makedirs(args.out, exist_ok=True)
    for name in os.listdir(args.out):
        os.remove(os.path.join(args.out, name))
    total = 0
    with open(os.path.join(args.out, "tasks.txt"), "w", encoding="utf-8") as tasks:
        for k, rel in enumerate(order):
            names = list(selected[rel])
            if not names:
                continue
            total += len(names)
            list_path = os.path.join(args.out, f"{k:03d}_{os.path.basename(rel)}.txt")
            with open(list_path, "w", encoding="utf-8") as f:
                f.write("\n".join(names) + "\n")
            tasks.write(f"{os.path.join(args.client, *rel.split('/'))}\t{list_path}\n")
    print(total)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
