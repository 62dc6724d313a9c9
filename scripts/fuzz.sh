#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ (the "fuzz" preset: clang,
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each for a bounded
# time, starting from a scratch copy of the seed corpus in fuzz/corpus/, so the
# committed seeds are never changed. Fails when any target finds a crash, a leak, undefined
# behaviour, a broken invariant or an input that hangs.
#
#   scripts/fuzz.sh [seconds-per-target]     (default 60)
#
# Inputs that fail are kept in build-fuzz/artifacts/; replay one with
#   build-fuzz/fuzz/<target> build-fuzz/artifacts/<file>
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-60}
case "$seconds" in
  '' | *[!0-9]* | 0) echo "usage: $0 [seconds-per-target]" >&2; exit 2 ;;
esac
targets=(fuzz_request_line fuzz_reply_body fuzz_text)
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
jobs=${JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)}

./scripts/install-deps.sh --fuzz

# The "fuzz" preset builds with clang++. libFuzzer ships with LLVM's clang,
# not with Apple's: there Homebrew's is named instead.
cxx=${FUZZ_CXX:-}
if [ -z "$cxx" ] && command -v brew >/dev/null 2>&1 && [ -x "$(brew --prefix llvm)/bin/clang++" ]; then
  cxx="$(brew --prefix llvm)/bin/clang++"
fi

echo "==> fuzz: configuring ${build_dir#"$root"/}/ (preset fuzz)"
cmake --preset fuzz -B "$build_dir" ${cxx:+"-DCMAKE_CXX_COMPILER=$cxx"} >/dev/null
echo "==> fuzz: building ${targets[*]} ($jobs jobs)"
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"

scratch=$(mktemp -d 2>/dev/null || mktemp -d -t scribelet-fuzz)
trap 'rm -rf "$scratch"' EXIT
artifacts="$build_dir/artifacts"
mkdir -p "$artifacts"

leaks=""
[ "$(uname -s)" = Linux ] && leaks=":detect_leaks=1"  # LeakSanitizer is Linux-only here
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=0$leaks}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TMPDIR="$scratch"  # where fuzz_request_line makes its scratch folder

echo "==> fuzz: running each target for ${seconds}s"
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$scratch/corpus/$t"
  cp fuzz/corpus/"$t"/* "$scratch/corpus/$t/"
  echo "== $t: ${seconds}s" >&2
  # -timeout: a single input running this long counts as a hang.
  if ! "$build_dir/fuzz/$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$t-" "$scratch/corpus/$t" 2>"$scratch/$t.log"; then
    tail -n 60 "$scratch/$t.log" >&2
    failed+=("$t")
  else
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$scratch/$t.log" >&2 || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}; inputs in $artifacts/" >&2
  exit 1
fi
echo "fuzz: no findings in ${targets[*]} (${seconds}s each)" >&2
