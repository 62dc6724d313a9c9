#!/usr/bin/env bash
# Builds the Python host library (clients/python) into a wheel that an app
# installs with `pip install --no-index path/to/scribelet_host-<version>-py3-none-any.whl`,
# offline, with the system's setuptools and wheel (no build isolation, nothing
# fetched). It builds from a scratch copy, so nothing lands in the source
# tree. The wheel goes to ${BUILD_DIR:-build}, or to the folder given; its
# path is printed last.
#
#   scripts/pack-python.sh [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

out_dir=$(realpath -m "${1:-${BUILD_DIR:-build}}")
mkdir -p "$out_dir"

# shellcheck source=scripts/find-python.sh
source scripts/find-python.sh
python=$(find_or_install_python setuptools wheel)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -R clients/python "$scratch/src"
rm -rf "$scratch/src/build" "$scratch/src"/src/*.egg-info
(cd "$scratch/src" && "$python" -c '
import sys
from setuptools import build_meta
print(build_meta.build_wheel(sys.argv[1]))' "$out_dir" >"$scratch/wheel-name" 2>"$scratch/build.log") || {
  cat "$scratch/build.log" >&2
  exit 1
}
echo "$out_dir/$(tail -n 1 "$scratch/wheel-name")"
