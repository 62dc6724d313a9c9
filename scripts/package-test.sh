#!/usr/bin/env bash
# The Debian package as a user gets it. Makes the .deb with CPack from the
# build in ${BUILD_DIR:-build} (into a scratch folder, so a package already in
# the build folder is left alone), checks it with lintian (no error, no
# warning, no hint of missing hardening or of a needless section), unpacks it
# with `dpkg-deb -x`, and from a folder outside the source tree runs the
# unpacked `scribelet --version` and `scribelet --selftest` against the
# unpacked `scribelet-devservice` on 127.0.0.1. The self-test must find the
# sample installed beside the program.
#
# CTest runs it as the test "package", with SCRIBELET_VERSION set to the
# project's version. Exits 0 when every check passed.
set -u -o pipefail
src=$(cd "$(dirname "$0")/.." && pwd -P)
# shellcheck source=scripts/start-devservice.sh
. "$src/scripts/start-devservice.sh"
build_dir=${BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$src/$build_dir" ;; esac

fail() {
  echo "package test: $*" >&2
  exit 1
}

[[ -f $build_dir/CPackConfig.cmake ]] || fail "$build_dir/CPackConfig.cmake not found; configure and build first"
for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool not found (scripts/install-deps.sh installs it)"
done
version=${SCRIBELET_VERSION:-$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")}
[[ -n $version ]] || fail "no version"

scratch=$(mktemp -d 2>/dev/null || mktemp -d -t scribelet-package)
scratch=$(cd "$scratch" && pwd -P)
service_pid=''
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  stop_devservice
  rm -rf "$scratch"
}
trap cleanup EXIT
case "$scratch/" in "$src/"*) fail "the scratch folder $scratch is inside the source tree" ;; esac

# ---- the package ----

if ! (cd "$build_dir" && timeout 240 cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack failed"
fi
debs=("$scratch"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "built $(basename "$deb")"

[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version $(dpkg-deb -f "$deb" Version), expected $version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ $depends == *libcurl* && $depends == *libc6* ]] || fail "dependencies not worked out from the binaries: '$depends'"
# The libcurl floor comes from the options the client needs, which
# dpkg-shlibdeps cannot see.
min_libcurl=${SCRIBELET_MIN_LIBCURL:-7.85.0}
floor="(^|, )libcurl[^ ,]* \\(>= ${min_libcurl//./\\.}\\)"
[[ $depends =~ $floor ]] || fail "no libcurl (>= $min_libcurl) among the dependencies: '$depends'"

# Debian's own checker: no error, no warning, and none of these hints.
echo "lintian:"
lintian_out=$(lintian --info --tag-display-limit 0 --fail-on error,warning "$deb" 2>"$scratch/lintian.err")
lintian_status=$?
[[ -n $lintian_out ]] && printf '%s\n' "$lintian_out"
if [[ $lintian_status -ne 0 ]]; then
  cat "$scratch/lintian.err" >&2
  fail "lintian found errors or warnings (status $lintian_status)"
fi
# A build that is not hardened (a debug or sanitizer build:
# SCRIBELET_HARDENED=0) makes a package that nobody ships; it is spared the
# hardening hints.
hints=(binary-has-unneeded-section)
[[ ${SCRIBELET_HARDENED:-1} == 0 ]] || hints+=(hardening-no-bindnow hardening-no-fortify-functions hardening-no-relro)
for tag in "${hints[@]}"; do
  [[ $lintian_out != *" $tag "* && $lintian_out != *" $tag" ]] || fail "lintian: $tag"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
for f in usr/bin/scribelet usr/bin/scribelet-devservice usr/share/man/man1/scribelet.1.gz \
  usr/share/man/man1/scribelet-devservice.1.gz usr/share/scribelet/sample.wav \
  usr/share/doc/scribelet/copyright usr/share/doc/scribelet/changelog.gz; do
  [[ -f $root/$f ]] || fail "$f missing from the package"
done
for page in scribelet scribelet-devservice; do
  gzip -dc "$root/usr/share/man/man1/$page.1.gz" | grep -q "\"scribelet $version\"" ||
    fail "the man page of $page does not carry version $version"
done
gzip -dc "$root/usr/share/doc/scribelet/changelog.gz" | head -n 1 | grep -q "^scribelet ($version) " ||
  fail "packaging/debian/changelog has no entry for $version at its top"
cmp -s "$root/usr/share/scribelet/sample.wav" "$src/testdata/sample.wav" || fail "the packaged sample differs from testdata/sample.wav"

# ---- run from a folder outside the source tree ----

mkdir "$scratch/elsewhere" || fail "cannot make a scratch folder"
cd "$scratch/elsewhere" || fail "cannot enter the scratch folder"
scribelet=$root/usr/bin/scribelet

got=$(env -u DICTATION_API_URL timeout 10 "$scribelet" --version </dev/null)
status=$?
[[ $status -eq 0 && $got == "scribelet $version" ]] || fail "--version: status $status, output '$got'"
echo "--version: $got"

start_devservice "$root/usr/bin/scribelet-devservice" "$scratch/service.out" "$scratch/service.err" || true
if [[ -z $url ]]; then
  cat "$scratch/service.err" >&2
  fail "the packaged dev service did not report its port"
fi

report=$(DICTATION_API_URL=$url timeout 30 "$scribelet" --selftest </dev/null)
status=$?
printf '%s\n' "$report"
[[ $status -eq 0 ]] || fail "--selftest exited $status"
[[ $report == *"[2/2] POST /dictate ($root/usr/share/scribelet/sample.wav) ... ok in "* ]] ||
  fail "--selftest did not upload the installed sample"
[[ $report == *"PASS — API is working."* ]] || fail "--selftest did not pass"
echo "package test passed"
