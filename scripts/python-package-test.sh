#!/usr/bin/env bash
# The Python host library as a user gets it: builds its wheel as `make
# python-package` does (scripts/pack-python.sh: the system's setuptools, no
# network, no build isolation), installs it into a fresh virtual environment
# with pip --no-index, and from outside the repository runs one dictation
# through it against scribelet-devservice. SCRIBELET_BIN and SCRIBELET_DEVSERVICE name
# the programs (default: in ${BUILD_DIR:-build}); CTest sets both.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# shellcheck source=scripts/built-programs.sh
source scripts/built-programs.sh
find_built_programs python-package-test

# shellcheck source=scripts/find-python.sh
source scripts/find-python.sh
# shellcheck source=scripts/start-devservice.sh
source scripts/start-devservice.sh
python=$(find_or_install_python venv ensurepip)

scratch=$(mktemp -d)
service_pid=''
cleanup() {
  stop_devservice
  rm -rf "$scratch"
}
trap cleanup EXIT

wheel=$(scripts/pack-python.sh "$scratch/dist" | tail -n 1)
echo "python-package-test: built $(basename "$wheel")"
unzip_list=$("$python" -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$wheel")
for f in scribelet_host/__init__.py scribelet_host/py.typed; do
  grep -qx "$f" <<<"$unzip_list" || { echo "python-package-test: $f is not in the wheel" >&2; exit 1; }
done

"$python" -m venv "$scratch/venv"
"$scratch/venv/bin/python" -m pip install --quiet --no-index --no-deps --no-cache-dir --disable-pip-version-check "$wheel"

start_devservice "$SCRIBELET_DEVSERVICE" "$scratch/service.out" "$scratch/service.err" || {
  echo "python-package-test: the dev service did not start" >&2
  cat "$scratch/service.err" >&2
  exit 1
}

cd "$scratch"
"$scratch/venv/bin/python" - "$SCRIBELET_BIN" "$url" "$repo/testdata/sample.wav" "$scratch/venv" <<'PY'
import sys
import scribelet_host
from scribelet_host import DictationError, Scribelet

binary, url, wav, venv = sys.argv[1:]
assert scribelet_host.__file__.startswith(venv), f"imported from {scribelet_host.__file__}"
with Scribelet.start(binary, url) as s:
    r = s.dictate(wav, source="package-test")
    assert r.cleaned_text == "So this is a quick test of dictation, and it works.", r
    print(f"python-package-test: {r.job_id} from {r.source}: {r.cleaned_text!r}")
PY
echo "python-package-test: PASS"
