#!/usr/bin/env bash
# Installs what scribelet needs to build and test, from the system's package
# manager. Does nothing when everything is already there. On Debian and Ubuntu
# that includes chromium, for the browser test of the dev service's page
# (scripts/test-browser.sh; Homebrew has no such package and the test is
# skipped there), and util-linux's `script` (package bsdutils), which runs the
# demo's test at a terminal (scripts/at-terminal.sh).
#   --fuzz  also clang and its libFuzzer/sanitizer runtimes (scripts/fuzz.sh)
#   --bench also hyperfine, curl and GNU time (bench/run.sh)
#   --node  also Node.js and npm, when the commands are missing (scripts/test-node.sh)
#   --format also clang-format, black, and Node.js and npm for prettier
#           (scripts/check-format.sh)
#   --python also pytest, mypy, black, venv, setuptools and wheel for the
#           Python host library (scripts/test-python.sh,
#           scripts/python-package-test.sh)
set -euo pipefail

debian_packages=(
  build-essential cmake pkg-config ca-certificates
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libutf8proc-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev zlib1g-dev
  dpkg-dev file lintian
  bsdutils
  chromium
)
brew_packages=(cmake pkg-config curl nlohmann-json fmt utf8proc googletest cpp-httplib openssl@3)

for arg in "$@"; do
  case "$arg" in
    --fuzz)
      debian_packages+=(clang libclang-rt-dev)
      # Apple's clang has no libFuzzer; Homebrew's LLVM does.
      brew_packages+=(llvm)
      ;;
    --bench)
      debian_packages+=(hyperfine curl time)
      brew_packages+=(hyperfine gnu-time)
      ;;
    --node)
      # Any installation that provides the commands will do (NodeSource's
      # nodejs carries npm itself, and Debian's npm would conflict with it).
      command -v node >/dev/null 2>&1 || { debian_packages+=(nodejs); brew_packages+=(node); }
      command -v npm >/dev/null 2>&1 || { debian_packages+=(npm); brew_packages+=(node); }
      ;;
    --format)
      debian_packages+=(clang-format black)
      brew_packages+=(clang-format black)
      command -v node >/dev/null 2>&1 || { debian_packages+=(nodejs); brew_packages+=(node); }
      command -v npm >/dev/null 2>&1 || { debian_packages+=(npm); brew_packages+=(node); }
      ;;
    --python)
      debian_packages+=(python3 python3-pytest mypy black python3-venv python3-setuptools python3-wheel)
      # Homebrew's python carries venv, setuptools and pip; pytest has no formula.
      brew_packages+=(python mypy black)
      ;;
    *)
      echo "usage: $0 [--fuzz] [--bench] [--node] [--format] [--python]" >&2
      exit 2
      ;;
  esac
done

sudo_if_needed() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if command -v apt-get >/dev/null 2>&1; then
  missing=()
  for p in "${debian_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    sudo_if_needed apt-get update -qq
    # Where the archive has no chromium package (Ubuntu ships it as a snap)
    # the browser test is skipped rather than the whole installation failing.
    if [[ " ${missing[*]} " == *" chromium "* ]] && ! apt-cache show chromium >/dev/null 2>&1; then
      echo "install-deps: no chromium package here; the browser test will be skipped" >&2
      available=()
      for p in "${missing[@]}"; do [[ $p == chromium ]] || available+=("$p"); done
      missing=(${available[@]+"${available[@]}"})
    fi
    if [ ${#missing[@]} -gt 0 ]; then
      sudo_if_needed apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
  fi
elif command -v brew >/dev/null 2>&1; then
  for p in "${brew_packages[@]}"; do
    brew list --versions "$p" >/dev/null 2>&1 || brew install "$p"
  done
else
  echo "install-deps: no apt-get or brew found; install these by hand: ${debian_packages[*]}" >&2
  exit 1
fi
