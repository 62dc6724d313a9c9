#!/usr/bin/env bash
# Measures the Node host library: 1000 dictations of testdata/sample.wav,
# one after another, against scribelet-devservice on 127.0.0.1, through the
# library (and the scribelet sidecar it runs) and through a fetch + FormData
# loop, interleaved in rounds (bench/node-host.mjs); prints both times and
# their ratio, which should be at most 0.4.
#
# Uses the built programs named by SCRIBELET_BIN and SCRIBELET_DEVSERVICE
# (default: scribelet and scribelet-devservice in ${BUILD_DIR:-build}; the
# Release build of bench/run.sh is BUILD_DIR=build-bench), installs the
# library's locked development dependencies with `npm ci` when they changed
# and builds it. Environment: BENCH_DICTATIONS (default 1000), BENCH_ROUNDS
# (default 10). Loopback only; stops the dev service on exit. Not part of the
# test suite: run it by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=scripts/built-programs.sh
source scripts/built-programs.sh
find_built_programs node-host
# shellcheck source=scripts/npm-ci.sh
source scripts/npm-ci.sh
# shellcheck source=scripts/start-devservice.sh
. scripts/start-devservice.sh

command -v node >/dev/null || ./scripts/install-deps.sh --node
npm_ci_when_changed clients/node
(cd clients/node && rm -rf dist && npm run --silent build)

tmp=$(mktemp -d)
cleanup() {
  stop_devservice
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_devservice "$SCRIBELET_DEVSERVICE" "$tmp/dev.out" "$tmp/dev.err" ||
  {
    echo "node-host: the dev service did not report its address" >&2
    exit 1
  }
[[ $url =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || {
  echo "node-host: the dev service listens on $url, not on 127.0.0.1" >&2
  exit 1
}

cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(nproc) CPUs, ${cpu:-unknown CPU}, $(uname -sr)"
timeout 900 node bench/node-host.mjs "$url" "$PWD/testdata/sample.wav" \
  "${BENCH_DICTATIONS:-1000}" "${BENCH_ROUNDS:-10}"
