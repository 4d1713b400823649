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
