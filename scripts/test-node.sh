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

# shellcheck source=scripts/built-programs.sh
source scripts/built-programs.sh
find_built_programs test-node

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  ./scripts/install-deps.sh --node
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if ((node_major < 18)); then
  echo "test-node: Node.js 18 or later is needed, this is $(node --version)" >&2
  exit 1
fi

# shellcheck source=scripts/npm-ci.sh
source scripts/npm-ci.sh
npm_ci_when_changed clients/node
cd clients/node
# The layout prettier gives (the configuration is the repository's).
npm run --silent format:check
rm -rf dist
npm run --silent build
node --test dist/*.test.js
