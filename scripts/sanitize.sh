#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (the
# "asan" preset, in build-asan/) and runs the whole test suite under them.
# The options in the preset make every finding fatal: a sanitized program that
# hits one exits with status 23, and the process tests' children are built
# the same way, so their findings fail the tests that ran them.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)}

./scripts/install-deps.sh

# LeakSanitizer comes with ASan on Linux; macOS has none, and asking for it
# there stops every program at start.
if [ "$(uname -s)" = Linux ]; then
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1"
fi

echo "==> sanitizers: configuring build-asan/ (preset asan)"
cmake --preset asan >/dev/null
echo "==> sanitizers: building build-asan/ ($jobs jobs)"
cmake --build --preset asan -j "$jobs"
echo "==> sanitizers: testing build-asan/ (ctest, $jobs at a time)"
ctest --preset asan -j "$jobs"
