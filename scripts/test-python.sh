#!/usr/bin/env bash
# Type-checks the Python host library (clients/python) with mypy --strict and
# runs its tests: unit tables, the shared conformance scenarios against the
# scripted stand-in, and scenarios against the built sidecar and dev service,
# named by SCRIBELET_BIN and SCRIBELET_DEVSERVICE (default: scribelet and
# scribelet-devservice in ${BUILD_DIR:-build}). CTest runs it with both set.
#
# Uses the first Python 3.9 or later that has pytest (the system's first, as
# another one may come first on PATH), and installs pytest and mypy through
# install-deps.sh when none has them. The tests fetch nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=scripts/built-programs.sh
source scripts/built-programs.sh
find_built_programs test-python

# shellcheck source=scripts/find-python.sh
source scripts/find-python.sh
python=$(find_or_install_python pytest mypy) || {
  echo "test-python: no Python 3.9 or later with pytest and mypy, even after install-deps.sh --python" >&2
  exit 1
}
echo "test-python: $("$python" --version) at $python" >&2

cd clients/python
# No caches in the source tree.
"$python" -m mypy --strict --cache-dir=/dev/null src tests
PYTHONPATH=src PYTHONDONTWRITEBYTECODE=1 "$python" -m pytest -q -p no:cacheprovider tests
