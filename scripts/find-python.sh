# Sourced by the Python library's scripts.
#   find_python MODULE...
# prints the first Python 3.9 or later that can import every MODULE: the
# system's /usr/bin/python3 first (a python3 earlier on PATH, pyenv's say,
# may lack the system's packages), then python3 and python on PATH.
#   find_or_install_python MODULE...
# the same, after installing the Python extras (install-deps.sh --python)
# when no Python has every MODULE.
find_python() {
  local candidate check
  check="import sys; assert sys.version_info >= (3, 9)"
  for module in "$@"; do check+="; import $module"; done
  for candidate in /usr/bin/python3 /usr/local/bin/python3 /opt/homebrew/bin/python3 \
    "$(command -v python3 || true)" "$(command -v python || true)"; do
    [[ -n $candidate && -x $candidate ]] || continue
    if "$candidate" -c "$check" >/dev/null 2>&1; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

find_or_install_python() {
  find_python "$@" && return 0
  "$(dirname "${BASH_SOURCE[0]}")/install-deps.sh" --python >&2
  find_python "$@"
}
