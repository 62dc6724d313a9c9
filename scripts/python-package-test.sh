#!/usr/bin/env bash
# The Python host library as a user gets it. Builds the shipped scribelet (the
# `ship` preset, in build-ship/; up to date in seconds after `make ship`) and
# both wheels as `make python-package` does (scripts/pack-python.sh: the
# system's setuptools and wheel, no network, no build isolation), checks what
# they hold, then, from outside the repository, with pip --no-index:
#   - installs the platform wheel into a fresh virtual environment and runs
#     one dictation of the packaged sample against scribelet-devservice with
#     no binary named and a PATH that holds no scribelet, then the packaged
#     program's self-test;
#   - installs the pure wheel alone into another, checks that start() without
#     a binary fails with binary-missing, naming every place it looked, and
#     dictates with the binary given (SCRIBELET_BIN).
# SCRIBELET_BIN and SCRIBELET_DEVSERVICE name the programs (default: in
# ${BUILD_DIR:-build}); CTest sets both. SHIP_DIR names a shipped scribelet
# built already (then nothing is built).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

fail() {
  echo "python-package-test: $*" >&2
  exit 1
}
say() { echo "python-package-test: $*"; }
now() { echo "${EPOCHREALTIME:-$(date +%s)}"; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }

# shellcheck source=scripts/built-programs.sh
source scripts/built-programs.sh
find_built_programs python-package-test

# shellcheck source=scripts/find-python.sh
source scripts/find-python.sh
# shellcheck source=scripts/start-devservice.sh
source scripts/start-devservice.sh
python=$(find_or_install_python venv ensurepip)

scratch=$(mktemp -d)
scratch=$(cd "$scratch" && pwd -P)
service_pid=''
cleanup() {
  stop_devservice
  rm -rf "$scratch"
}
trap cleanup EXIT

# shellcheck source=scripts/shipped.sh
source scripts/shipped.sh
build_shipped "$scratch/ship.log" || fail "the shipped scribelet could not be built"

# ---- the wheels ----

scripts/pack-python.sh "$scratch/dist" >"$scratch/pack.out" 2>"$scratch/pack.err" || {
  cat "$scratch/pack.err" >&2
  fail "scripts/pack-python.sh failed"
}
mapfile -t wheels < <(tail -n 2 "$scratch/pack.out")
pure=${wheels[0]}
platform_wheel=${wheels[1]}
platform=$("$python" -c 'import sysconfig; print(sysconfig.get_platform().replace("-", "_").replace(".", "_"))')
[[ $pure == */scribelet_host-*-py3-none-any.whl && -f $pure ]] || fail "the pure wheel is $pure"
[[ $platform_wheel == */scribelet_host-*-py3-none-$platform.whl && -f $platform_wheel ]] ||
  fail "the platform wheel is $platform_wheel"
say "built $(basename "$pure") ($(wc -c <"$pure") bytes) and $(basename "$platform_wheel") ($(wc -c <"$platform_wheel") bytes)"

# What each holds: the library in both; the program (executable) and the sample in the platform wheel alone.
"$python" - "$pure" "$platform_wheel" "$repo/testdata/sample.wav" <<'PY' || fail "the wheels do not hold what they should"
import sys, zipfile

pure, platform, sample = sys.argv[1:]
library = {"scribelet_host/__init__.py", "scribelet_host/locate.py", "scribelet_host/py.typed"}
program, recording = "scribelet_host/_sidecar/bin/scribelet", "scribelet_host/_sidecar/share/scribelet/sample.wav"
for wheel in (pure, platform):
    names = set(zipfile.ZipFile(wheel).namelist())
    assert library <= names, f"{wheel} lacks {library - names}"
    sidecar = {n for n in names if "/_sidecar/" in n}
    assert sidecar == (set() if wheel == pure else {program, recording}), f"{wheel} holds {sidecar}"
z = zipfile.ZipFile(platform)
assert z.getinfo(program).external_attr >> 16 & 0o111, f"{program} is not executable in the wheel"
assert z.read(recording) == open(sample, "rb").read(), f"{recording} is not testdata/sample.wav"
wheel_file = next(n for n in z.namelist() if n.endswith(".dist-info/WHEEL"))
assert "Root-Is-Purelib: false" in z.read(wheel_file).decode(), "the platform wheel is marked pure"
PY

# ---- installed into fresh virtual environments, offline ----

start_devservice "$SCRIBELET_DEVSERVICE" "$scratch/service.out" "$scratch/service.err" || {
  cat "$scratch/service.err" >&2
  fail "the dev service did not start"
}
pip_install() { # VENV WHEEL
  "$python" -m venv "$1"
  "$1/bin/python" -m pip install --quiet --no-index --no-deps --no-cache-dir --disable-pip-version-check "$2"
}
# What the host runs with: an empty folder as PATH (no scribelet, no compiler), no other variable.
mkdir "$scratch/path"
run_python() { # VENV ARGS...: the VENV's python in $scratch with that PATH alone
  (cd "$scratch" && env -i PATH="$scratch/path" HOME="$scratch" "$1/bin/python" "${@:2}")
}

venv=$scratch/with-sidecar
started=$(now)
pip_install "$venv" "$platform_wheel" || fail "pip install of the platform wheel failed"
say "python -m venv and pip install --no-index of the platform wheel: $(since "$started")"

cat >"$scratch/dictate.py" <<'PY'
import sys
from pathlib import Path

import scribelet_host
from scribelet_host import Scribelet

api_url, venv = sys.argv[1:]
package = Path(scribelet_host.__file__).parent
assert str(package).startswith(venv), f"imported from {package}"
with Scribelet.start(api_url=api_url) as s:
    r = s.dictate(str(package / "_sidecar/share/scribelet/sample.wav"), source="package-test")
    print(r.cleaned_text)
PY
started=$(now)
got=$(run_python "$venv" dictate.py "$url" "$venv") || fail "the dictation without a binary failed"
[[ $got == "So this is a quick test of dictation, and it works." ]] || fail "dictate.py printed: $got"
say "python dictate.py $url, no binary named: $(since "$started"): $got"

package=$(run_python "$venv" -c 'import os, scribelet_host; print(os.path.dirname(scribelet_host.__file__))')
selftest=$(cd "$scratch" && env -i PATH="$scratch/path" DICTATION_API_URL="$url" "$package/_sidecar/bin/scribelet" --selftest) ||
  fail "the packaged scribelet's self-test failed: $selftest"
[[ $selftest == *"($package/_sidecar/share/scribelet/sample.wav) ... ok in "* ]] ||
  fail "the packaged self-test did not upload the packaged sample: $selftest"

# The pure wheel alone: start() says where it looked, and runs the binary given.
venv=$scratch/library-alone
pip_install "$venv" "$pure" || fail "pip install of the pure wheel failed"
package=$(run_python "$venv" -c 'import os, scribelet_host; print(os.path.dirname(scribelet_host.__file__))')
got=$(run_python "$venv" - "$url" "$SCRIBELET_BIN" "$repo/testdata/sample.wav" <<'PY'
import sys
from scribelet_host import Scribelet, StartError

api_url, binary, wav = sys.argv[1:]
try:
    Scribelet.start(api_url=api_url).stop()
    print("started")
except StartError as e:
    print(f"{e.reason}: {e.message}")
with Scribelet.start(binary, api_url) as s:
    assert s.dictate(wav).cleaned_text == "So this is a quick test of dictation, and it works."
PY
) || fail "the pure wheel's library failed"
want="binary-missing: scribelet did not start: no scribelet program found: no binary was given; the installed"
want+=" scribelet-host has no executable $package/_sidecar/bin/scribelet (the platform wheel carries it); no scribelet"
want+=" on PATH: $scratch/path/scribelet. Pass binary, install the platform wheel of scribelet-host, or put scribelet on PATH"
[[ $got == "$want" ]] || fail "without the platform wheel, start() said: $got"$'\n'"expected: $want"
say "without the platform wheel: $got"
say "PASS"
