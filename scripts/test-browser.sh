#!/usr/bin/env bash
# The dev service's page in a real browser (tests/browser): Debian's chromium
# driven by playwright-core, while the built scribelet dictates against the
# built dev service, named by SCRIBELET_BIN and SCRIBELET_DEVSERVICE (default:
# scribelet and scribelet-devservice in ${BUILD_DIR:-build}). CTest runs it
# with both set.
#
# The browser is the system's chromium (CHROMIUM, default /usr/bin/chromium),
# which install-deps.sh installs on Debian and Ubuntu; where there is none
# (macOS) the test is skipped with status 77. playwright-core comes from the
# committed lock file through `npm ci`, skipped while node_modules matches it;
# it never downloads a browser.
#   SCREENSHOT_DIR=doc scripts/test-browser.sh   also renews the README's picture
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=scripts/built-programs.sh
source scripts/built-programs.sh
find_built_programs test-browser
CHROMIUM=${CHROMIUM:-/usr/bin/chromium}
export CHROMIUM
if [[ ! -x $CHROMIUM ]]; then
  echo "test-browser: no chromium at $CHROMIUM; skipped" >&2
  exit 77
fi
if [[ -n ${SCREENSHOT_DIR:-} ]]; then
  SCREENSHOT_DIR=$(realpath "$SCREENSHOT_DIR")
  export SCREENSHOT_DIR
fi

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  ./scripts/install-deps.sh --node
fi

export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
# shellcheck source=scripts/npm-ci.sh
source scripts/npm-ci.sh
npm_ci_when_changed tests/browser
cd tests/browser
node --test devservice-page.test.mjs
