#!/usr/bin/env bash
# Builds the Python host library (clients/python) into two wheels, offline,
# with the system's setuptools and wheel (no build isolation, nothing
# fetched), from a scratch copy, so nothing lands in the source tree:
#   - the pure wheel, scribelet_host-<version>-py3-none-any.whl, for those who
#     bring their own scribelet;
#   - the platform wheel of this machine, scribelet_host-<version>-py3-none-<platform>.whl
#     (linux_x86_64 here; macosx_<version>_arm64 on an Apple silicon Mac): the
#     same library, and inside it the shipped scribelet
#     (${SHIP_DIR:-build-ship}/scribelet, from `make ship`), stripped and
#     checked again by check-shipped.sh, in scribelet_host/_sidecar/bin/, with
#     the sample recording in _sidecar/share/scribelet/, where its self-test
#     looks. It is the pure wheel unpacked, with both added, marked as
#     platform-specific in its WHEEL file and packed again (`wheel pack`
#     writes its RECORD anew).
# An app installs one with `pip install --no-index path/to/<wheel>`. They go
# to ${BUILD_DIR:-build}, or to the folder given; their paths are printed
# last, the pure wheel's first.
#
#   scripts/pack-python.sh [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

fail() {
  echo "pack-python: $*" >&2
  exit 1
}

out_dir=$(realpath -m "${1:-${BUILD_DIR:-build}}")
shipped=$(realpath -m "${SHIP_DIR:-build-ship}/scribelet")
[[ -x $shipped ]] || fail "$shipped not found; build it first (make ship)"
mkdir -p "$out_dir"

# shellcheck source=scripts/find-python.sh
source scripts/find-python.sh
# shellcheck source=scripts/shipped.sh
source scripts/shipped.sh
python=$(find_or_install_python setuptools wheel)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -R clients/python "$scratch/src"
rm -rf "$scratch/src/build" "$scratch/src"/src/*.egg-info "$scratch/src/src/scribelet_host/_sidecar"
mkdir "$scratch/pure"
(cd "$scratch/src" && "$python" -c '
import sys
from setuptools import build_meta
print(build_meta.build_wheel(sys.argv[1]))' "$scratch/pure" >"$scratch/wheel-name" 2>"$scratch/build.log") || {
  cat "$scratch/build.log" >&2
  exit 1
}
pure=$scratch/pure/$(tail -n 1 "$scratch/wheel-name")

# The platform tag as pip expects it of this interpreter's machine.
platform=$("$python" -c 'import sysconfig; print(sysconfig.get_platform().replace("-", "_").replace(".", "_"))')
"$python" -m wheel unpack --dest "$scratch/platform" "$pure" >/dev/null
unpacked=("$scratch"/platform/*)
[[ ${#unpacked[@]} -eq 1 ]] || fail "wheel unpack made ${unpacked[*]}"
sidecar=${unpacked[0]}/scribelet_host/_sidecar
install -D -m 755 "$shipped" "$sidecar/bin/scribelet"
install -D -m 644 testdata/sample.wav "$sidecar/share/scribelet/sample.wav"
program=$sidecar/bin/scribelet
strip_shipped "$program"
"$repo/scripts/check-shipped.sh" "$program" >&2
wheel_file=$(echo "${unpacked[0]}"/*.dist-info/WHEEL)
sed -i.orig -e 's/^Root-Is-Purelib: .*/Root-Is-Purelib: false/' -e "s/^Tag: py3-none-any\$/Tag: py3-none-$platform/" "$wheel_file"
rm "$wheel_file.orig"
grep -qx "Tag: py3-none-$platform" "$wheel_file" || fail "the pure wheel's WHEEL has no Tag: py3-none-any"
mkdir "$scratch/out"
"$python" -m wheel pack --dest-dir "$scratch/out" "${unpacked[0]}" >/dev/null
made=("$scratch"/out/*.whl)
[[ ${#made[@]} -eq 1 ]] || fail "wheel pack made ${made[*]}"

mv "$pure" "${made[0]}" "$out_dir/"
echo "$out_dir/$(basename "$pure")"
echo "$out_dir/$(basename "${made[0]}")"
