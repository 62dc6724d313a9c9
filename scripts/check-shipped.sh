#!/usr/bin/env bash
# The shipped scribelet (the `ship` preset, in ${SHIP_DIR:-build-ship}) as the
# host libraries' platform packages carry it: it may need nothing where it
# runs but the C library and libcurl, and it is hardened as the .deb is
# (relocations read-only and bound at start, stack canaries, checked buffer
# functions). Prints what it found and exits 1 on anything else.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-${SHIP_DIR:-build-ship}/scribelet}

fail() {
  echo "check-shipped: $*" >&2
  exit 1
}
[[ -x $binary ]] || fail "$binary not found; build it first (make ship)"

case "$(uname -s)" in
  Linux)
    command -v readelf >/dev/null 2>&1 || fail "readelf not found (binutils)"
    dynamic=$(readelf -d "$binary")
    needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")
    for library in $needed; do
      case "$library" in
        # The C library's own parts, and libcurl.
        libc.so.* | libm.so.* | ld-linux*.so.* | libpthread.so.* | libdl.so.* | librt.so.* | libcurl.so.4) ;;
        *) fail "$binary needs $library; it may need only the C library and libcurl" ;;
      esac
    done
    grep -q 'BIND_NOW' <<<"$dynamic" || fail "$binary is not linked with -z now"
    readelf -lW "$binary" | grep -q GNU_RELRO || fail "$binary has no read-only relocations (-z relro)"
    symbols=$(readelf --dyn-syms -W "$binary")
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$binary has no stack protector"
    grep -qE '__[a-z]+_chk' <<<"$symbols" || fail "$binary uses no checked buffer function (_FORTIFY_SOURCE)"
    glibc=$(grep -o 'GLIBC_[0-9.]*' <<<"$symbols" | sort -uV | tail -n 1)
    echo "check-shipped: $binary needs $(echo $needed) (at least ${glibc:-no versioned} glibc symbols); $(wc -c <"$binary") bytes"
    ;;
  Darwin)
    libraries=$(otool -L "$binary" | tail -n +2 | awk '{print $1}')
    for library in $libraries; do
      case "$library" in
        /usr/lib/libSystem.B.dylib | /usr/lib/libc++.1.dylib | /usr/lib/libcurl.4.dylib | */libcurl.4.dylib) ;;
        *) fail "$binary needs $library; it may need only the system's libraries and libcurl" ;;
      esac
    done
    echo "check-shipped: $binary needs $(echo $libraries)"
    ;;
  *) fail "no check for $(uname -s)" ;;
esac
