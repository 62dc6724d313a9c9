#!/usr/bin/env bash
# Packs the Node host library (clients/node) into a tarball that an app
# installs with `npm install path/to/scribelet-host-<version>.tgz`. `npm pack`
# alone fails on a fresh clone: packing builds the library first, which needs
# the locked devDependencies (TypeScript, @types/node), so they are installed
# here with `npm ci`. The tarball goes to ${BUILD_DIR:-build}; its path is
# printed last.
set -euo pipefail
cd "$(dirname "$0")/.."

out_dir=$(realpath -m "${BUILD_DIR:-build}")
mkdir -p "$out_dir"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  ./scripts/install-deps.sh --node
fi

# shellcheck source=scripts/npm-ci.sh
source scripts/npm-ci.sh
npm_ci_when_changed clients/node
cd clients/node
rm -rf dist
tarball=$(npm pack --silent --pack-destination "$out_dir" | tail -n 1)
echo "$out_dir/$tarball"
