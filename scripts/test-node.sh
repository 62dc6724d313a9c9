#!/usr/bin/env bash
# Builds the Node host library (clients/node) and runs its tests against the
# built sidecar and dev service, named by SCRIBELET_BIN and
# SCRIBELET_DEVSERVICE (default: scribelet and scribelet-devservice in
# ${BUILD_DIR:-build}). CTest runs it with both set.
#
# Installs Node.js and npm through install-deps.sh when they are missing,
# then the locked devDependencies (TypeScript, @types/node) with `npm ci`,
# which is skipped while node_modules matches package-lock.json. The tests
# fetch nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build}
SCRIBELET_BIN=$(realpath "${SCRIBELET_BIN:-$build_dir/scribelet}")
SCRIBELET_DEVSERVICE=$(realpath "${SCRIBELET_DEVSERVICE:-$build_dir/scribelet-devservice}")
export SCRIBELET_BIN SCRIBELET_DEVSERVICE
for bin in "$SCRIBELET_BIN" "$SCRIBELET_DEVSERVICE"; do
  if [[ ! -x $bin ]]; then
    echo "test-node: $bin not found; build first (make build)" >&2
    exit 1
  fi
done

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  ./scripts/install-deps.sh --node
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if ((node_major < 18)); then
  echo "test-node: Node.js 18 or later is needed, this is $(node --version)" >&2
  exit 1
fi

cd clients/node
stamp=node_modules/.installed-from-package-lock.json
if ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
# The layout prettier gives (the configuration is the repository's).
npm run --silent format:check
rm -rf dist
npm run --silent build
node --test dist/*.test.js
