#!/usr/bin/env bash
# Checks the layout of the sources without changing them: the C++ files git
# tracks against .clang-format (clang-format), the Node host library's and
# the browser test's sources against .prettierrc.json (prettier, pinned in
# clients/node/package-lock.json), the Python host library against its
# pyproject.toml (black, the system's). Prints each difference and exits 1
# when there is one.
#
# To format instead of checking:
#   git ls-files '*.cc' '*.h' | xargs clang-format -i
#   clients/node/node_modules/.bin/prettier --write clients/node/src tests/browser/*.mjs
#   black clients/python
#
# CTest runs it as the test "format".
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1 ||
  ! command -v black >/dev/null 2>&1; then
  ./scripts/install-deps.sh --format
fi

status=0

echo "clang-format $(clang-format --version | sed -n 's/.*version \([0-9.]*\).*/\1/p')"
mapfile -t cxx < <(git ls-files '*.cc' '*.h')
clang-format --dry-run -Werror --style=file "${cxx[@]}" || status=1

# The same prettier as the library's own check (npm run format:check).
# shellcheck source=scripts/npm-ci.sh
source scripts/npm-ci.sh
npm_ci_when_changed clients/node
prettier=clients/node/node_modules/.bin/prettier
echo "prettier $("$prettier" --version)"
"$prettier" --check clients/node/src tests/browser/*.mjs || status=1

# black reads its settings from clients/python/pyproject.toml.
black --version | head -n 1
black --check --diff --quiet clients/python || status=1

if ((status != 0)); then
  echo "check-format: the files above are not laid out as .clang-format, .prettierrc.json and clients/python/pyproject.toml say" >&2
fi
exit $status
