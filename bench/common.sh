# Shared by the bench scripts (sourced, not run).

# All six items of an unattended run, each with its own colour.
colours=(--DPT-mod=#FF0000 --ITS-mod=#00FF00 --CT-mod=#0000FF --MEM-mod=#FFFF00 --WCT-mod=#00FFFF --DCT-mod=#FF00FF)

# One word quoted for sh -c.
q() { printf '%q' "$1"; }

# The folder a run writes into: res_mods/<version> of the fixture's client.
# $1: the fixture folder (with manifest.json and client/).
fixture_target() {
  local version
  version="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$1/manifest.json")"
  printf '%s\n' "$1/client/res_mods/$version"
}

# A Linux path as Wine's drive Z: shows it (Z:\tmp\x for /tmp/x).
win_path() { printf 'Z:%s\n' "$(printf '%s' "$1" | tr '/' '\\')"; }

# The files one installer run wrote below FOLDER, as lines "<size>\t<path>"
# sorted by path, a tank folder's files together as one package's items are;
# the textures (.dds) and the install record left out. The file list of the
# file system floor (bench/fs_floor.c, bench/fs_floor_win.c).
#   run_file_list FOLDER >LIST
run_file_list() {
  (cd "$1" && find . -type f ! -name '*.dds' ! -name 'Ashveil-install-record.txt' -printf '%s\t%P\n' |
    LC_ALL=C sort -t "$(printf '\t')" -k2)
}

# The folders of such a list: their number.
#   list_folder_count LIST
list_folder_count() { cut -f2 "$1" | sed 's|/[^/]*$||' | sort -u | wc -l; }

_drop_short_warning() { grep -v -e 'Command took less than 5 ms' -e '^ *$' || true; }

# Times hyperfine commands in rounds: each round runs every command once, in
# turn (one hyperfine call with --runs 1), so the programs alternate run by
# run and a change of the machine's load falls on all of them alike; the
# rounds are merged into one hyperfine export.
#   time_rounds OUT.json WARMUP RUNS HYPERFINE-COMMAND-ARGS...
time_rounds() {
  local out_json="$1" warm="$2" rounds_n="$3"
  shift 3
  local dir="$out_json.rounds" i
  rm -rf "$dir"
  mkdir -p "$dir"
  # hyperfine warns of every command under 5 ms (its correction for the
  # shell's start is no finer): the fixed-cost floors are that short.
  for ((i = 1; i <= warm; i++)); do
    hyperfine --style none --runs 1 "$@" 2>&1 >/dev/null | _drop_short_warning >&2
  done
  for ((i = 1; i <= rounds_n; i++)); do
    printf '\r[bench] round %d of %d' "$i" "$rounds_n" >&2
    hyperfine --style none --runs 1 --export-json "$dir/$(printf %03d "$i").json" "$@" 2>&1 >/dev/null |
      _drop_short_warning >&2
  done
  echo >&2
  python3 "$(dirname "${BASH_SOURCE[0]}")/merge_rounds.py" "$out_json" "$dir"/*.json
}

# The merged rounds of time_rounds as a Markdown table: median, mean ± σ,
# fastest run, user, system and their sum for every command.
#   rounds_table OUT.json
rounds_table() {
  python3 - "$1" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
print("| command | median | mean ± σ | min | user | system | user + system |")
print("|---|---|---|---|---|---|---|")
for r in res:
    ms = lambda t: f"{t * 1000:.1f} ms"
    print(f"| {r['command']} | {ms(r['median'])} | {ms(r['mean'])} ± {ms(r['stddev'] or 0.0)} | {ms(r['min'])} | "
          f"{ms(r['user'])} | {ms(r['system'])} | {ms(r['user'] + r['system'])} |")
PY
}
