# Sourced by the scripts that pack or test the shipped scribelet (the `ship`
# preset, in build-ship/).
#   build_shipped LOG
# configures build-ship/ when it is not yet, and builds it (-j ${JOBS:-2}),
# its output in LOG; on a failure prints LOG and returns 1. Nothing is built
# when SHIP_DIR names a shipped scribelet built already.
#   strip_shipped PROGRAM
# strips a copy of the program as the packages carry it (on macOS signing it
# again, ad hoc, as Apple silicon runs no program whose signature broke).
build_shipped() {
  [[ -z ${SHIP_DIR:-} ]] || return 0
  if [[ ! -f build-ship/CMakeCache.txt ]] && ! cmake --preset ship >"$1" 2>&1; then
    cat "$1" >&2
    echo "cmake --preset ship failed" >&2
    return 1
  fi
  if ! cmake --build --preset ship -j "${JOBS:-2}" >"$1" 2>&1; then
    cat "$1" >&2
    echo "building the shipped scribelet failed" >&2
    return 1
  fi
}

strip_shipped() {
  case "$(uname -s)" in
    Darwin)
      strip "$1"
      codesign --force --sign - "$1"
      ;;
    *) strip --strip-all "$1" ;;
  esac
}
