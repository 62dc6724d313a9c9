# Sourced by the scripts that test against the built programs.
#   find_built_programs WHO
# sets and exports SCRIBELET_BIN and SCRIBELET_DEVSERVICE as absolute paths
# (default: scribelet and scribelet-devservice in ${BUILD_DIR:-build}; CTest
# sets both), and ends the script, naming WHO, when either is missing.
find_built_programs() {
  local build_dir=${BUILD_DIR:-build} bin
  SCRIBELET_BIN=$(realpath "${SCRIBELET_BIN:-$build_dir/scribelet}")
  SCRIBELET_DEVSERVICE=$(realpath "${SCRIBELET_DEVSERVICE:-$build_dir/scribelet-devservice}")
  export SCRIBELET_BIN SCRIBELET_DEVSERVICE
  for bin in "$SCRIBELET_BIN" "$SCRIBELET_DEVSERVICE"; do
    if [[ ! -x $bin ]]; then
      echo "$1: $bin not found; build first (make build)" >&2
      exit 1
    fi
  done
}
