#!/usr/bin/env bash
# The Debian packages as a user gets them. Makes the .deb packages with CPack
# from the build in ${BUILD_DIR:-build} (into a scratch folder, so packages
# already in the build folder are left alone): `scribelet`, the sidecar, and
# `scribelet-devservice`, the stand-in service, which alone depends on the
# service's HTTP library. Checks both with lintian (no error, no warning, no
# hint of missing hardening or of a needless section), unpacks them with
# `dpkg-deb -x`, and from a folder outside the source tree runs the unpacked
# `scribelet --version` and `scribelet --selftest` against the unpacked
# `scribelet-devservice` on 127.0.0.1. The self-test must find the sample
# installed beside the program.
#
# Then, run as root (or with sudo that asks no password) where apt-get is,
# it installs each package with `apt-get install ./<file>.deb`, runs the
# installed programs the same way, and removes them again, leaving nothing
# behind. That part is left out, with a note, where it cannot be done
# without asking, or where either package is installed already (it would be
# replaced, then removed). Runs of it on one machine take turns.
#
# CTest runs it as the test "package", with SCRIBELET_VERSION set to the
# project's version. Exits 0 when every check passed.
set -u -o pipefail
src=$(cd "$(dirname "$0")/.." && pwd -P)
# shellcheck source=scripts/start-devservice.sh
. "$src/scripts/start-devservice.sh"
build_dir=${BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$src/$build_dir" ;; esac
packages=(scribelet scribelet-devservice)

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
installed=()
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  stop_devservice
  ((${#installed[@]} == 0)) || as_root apt-get remove -y -qq "${installed[@]}" >/dev/null 2>&1
  rm -rf "$scratch"
}
trap cleanup EXIT
case "$scratch/" in "$src/"*) fail "the scratch folder $scratch is inside the source tree" ;; esac

# ---- the packages ----

if ! (cd "$build_dir" && timeout 240 cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack failed"
fi
declare -A deb
for p in "${packages[@]}"; do
  files=("$scratch/out/${p}_"*.deb)
  [[ ${#files[@]} -eq 1 && -f ${files[0]} ]] || fail "expected one package $p, found: $(ls "$scratch/out")"
  deb[$p]=${files[0]}
  echo "built $(basename "${deb[$p]}")"
  [[ $(dpkg-deb -f "${deb[$p]}" Version) == "$version" ]] ||
    fail "$p: package version $(dpkg-deb -f "${deb[$p]}" Version), expected $version"
done
(($(find "$scratch/out" -maxdepth 1 -name '*.deb' | wc -l) == ${#packages[@]})) || fail "packages besides ${packages[*]}: $(ls "$scratch/out")"

depends=$(dpkg-deb -f "${deb[scribelet]}" Depends)
echo "scribelet Depends: $depends"
[[ $depends == *libcurl* && $depends == *libc6* ]] || fail "dependencies not worked out from the binaries: '$depends'"
# The libcurl floor comes from the options the client needs, which
# dpkg-shlibdeps cannot see.
min_libcurl=${SCRIBELET_MIN_LIBCURL:-7.85.0}
floor="(^|, )libcurl[^ ,]* \\(>= ${min_libcurl//./\\.}\\)"
[[ $depends =~ $floor ]] || fail "no libcurl (>= $min_libcurl) among the dependencies: '$depends'"
# The service's HTTP library is the dev service's alone.
[[ $depends != *httplib* ]] || fail "the sidecar's package depends on the dev service's HTTP library: '$depends'"
echo "scribelet-devservice Depends: $(dpkg-deb -f "${deb[scribelet-devservice]}" Depends)"

# Debian's own checker: no error, no warning, and none of these hints.
echo "lintian:"
lintian_out=$(lintian --info --tag-display-limit 0 --fail-on error,warning "${deb[@]}" 2>"$scratch/lintian.err")
lintian_status=$?
[[ -n $lintian_out ]] && printf '%s\n' "$lintian_out"
if [[ $lintian_status -ne 0 ]]; then
  cat "$scratch/lintian.err" >&2
  fail "lintian found errors or warnings (status $lintian_status)"
fi
# A build that is not hardened (a debug or sanitizer build:
# SCRIBELET_HARDENED=0) makes packages that nobody ships; they are spared the
# hardening hints.
hints=(binary-has-unneeded-section)
[[ ${SCRIBELET_HARDENED:-1} == 0 ]] || hints+=(hardening-no-bindnow hardening-no-fortify-functions hardening-no-relro)
for tag in "${hints[@]}"; do
  [[ $lintian_out != *" $tag "* && $lintian_out != *" $tag" ]] || fail "lintian: $tag"
done

# Each package holds its own files and none of the other's.
declare -A contents=(
  [scribelet]="usr/bin/scribelet usr/share/man/man1/scribelet.1.gz usr/share/scribelet/sample.wav"
  [scribelet-devservice]="usr/bin/scribelet-devservice usr/share/man/man1/scribelet-devservice.1.gz"
)
root=$scratch/root
for p in "${packages[@]}"; do
  dpkg-deb -x "${deb[$p]}" "$scratch/$p" || fail "dpkg-deb -x $p failed"
  for f in ${contents[$p]} usr/share/doc/$p/copyright usr/share/doc/$p/changelog.gz; do
    [[ -f $scratch/$p/$f ]] || fail "$f missing from the package $p"
  done
  listed=$(dpkg-deb -c "${deb[$p]}" | awk '{ print $NF }')
  for other in "${packages[@]}"; do
    [[ $other == "$p" ]] && continue
    for f in ${contents[$other]}; do
      ! grep -qxF "./$f" <<<"$listed" || fail "$f, of the package $other, is also in the package $p"
    done
  done
  gzip -dc "$scratch/$p/usr/share/doc/$p/changelog.gz" | head -n 1 | grep -q "^scribelet ($version) " ||
    fail "packaging/debian/changelog has no entry for $version at its top"
  dpkg-deb -x "${deb[$p]}" "$root" || fail "dpkg-deb -x $p failed"
done
for page in scribelet scribelet-devservice; do
  gzip -dc "$root/usr/share/man/man1/$page.1.gz" | grep -q "\"scribelet $version\"" ||
    fail "the man page of $page does not carry version $version"
done
cmp -s "$root/usr/share/scribelet/sample.wav" "$src/testdata/sample.wav" || fail "the packaged sample differs from testdata/sample.wav"

# ---- the programs, from a folder outside the source tree ----

mkdir "$scratch/elsewhere" || fail "cannot make a scratch folder"
cd "$scratch/elsewhere" || fail "cannot enter the scratch folder"

# Runs PREFIX/bin/scribelet --version, and --selftest against
# PREFIX/bin/scribelet-devservice; the self-test must upload the sample in
# PREFIX/share/scribelet.
check_programs() {
  local prefix=$1 got status report
  got=$(env -u DICTATION_API_URL timeout 10 "$prefix/bin/scribelet" --version </dev/null)
  status=$?
  [[ $status -eq 0 && $got == "scribelet $version" ]] || fail "$prefix/bin/scribelet --version: status $status, output '$got'"
  echo "--version: $got"

  start_devservice "$prefix/bin/scribelet-devservice" "$scratch/service.out" "$scratch/service.err" || true
  if [[ -z $url ]]; then
    cat "$scratch/service.err" >&2
    fail "$prefix/bin/scribelet-devservice did not report its port"
  fi
  report=$(DICTATION_API_URL=$url timeout 30 "$prefix/bin/scribelet" --selftest </dev/null)
  status=$?
  stop_devservice
  printf '%s\n' "$report"
  [[ $status -eq 0 ]] || fail "$prefix/bin/scribelet --selftest exited $status"
  [[ $report == *"[2/2] POST /dictate ($prefix/share/scribelet/sample.wav) ... ok in "* ]] ||
    fail "$prefix/bin/scribelet --selftest did not upload the installed sample"
  [[ $report == *"PASS — API is working."* ]] || fail "$prefix/bin/scribelet --selftest did not pass"
}

echo "unpacked:"
check_programs "$root/usr"

# ---- installed with apt-get, then removed ----

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo -n "$@"; fi
}
is_installed() {
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) == installed ]]
}
apt_get() {
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=120 "$@" >"$scratch/apt.log" 2>&1 || {
    cat "$scratch/apt.log" >&2
    fail "apt-get $* failed"
  }
}

if ! command -v apt-get >/dev/null 2>&1; then
  echo "package test passed (no apt-get here: the packages were not installed)"
  exit 0
fi
if [[ $(id -u) -ne 0 ]] && ! sudo -n true 2>/dev/null; then
  echo "package test passed (not installed: that needs root, or sudo without a password)"
  exit 0
fi

# One run at a time installs and removes, whichever build it comes from.
exec {lock}>"${TMPDIR:-/tmp}/scribelet-package-test.lock"
flock -w 600 "$lock" || fail "another package test kept the lock for 10 minutes"
for p in "${packages[@]}"; do
  if is_installed "$p"; then
    echo "package test passed (not installed: $p is installed on this machine already and is left alone)"
    exit 0
  fi
done

# apt reads the files as its own user.
chmod a+rx "$scratch" "$scratch/out"
echo "installed:"
for p in "${packages[@]}"; do
  # Only the package itself: its dependencies are those of the build, already
  # here, and nothing is downloaded.
  others=$(as_root apt-get install -s "${deb[$p]}" 2>&1 | sed -n 's/^Inst \([^ ]*\) .*/\1/p' | grep -vx "$p")
  [[ -z $others ]] || fail "installing $p would also install: ${others//$'\n'/ }"
  installed+=("$p")
  apt_get install "${deb[$p]}"
done
for p in "${packages[@]}"; do is_installed "$p" || fail "apt-get did not install $p"; done
check_programs /usr

apt_get remove "${packages[@]}"
installed=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)
  [[ -z $status || $status == not-installed ]] || fail "$p is '$status' after apt-get remove"
done
for f in ${contents[scribelet]} ${contents[scribelet-devservice]} usr/share/doc/scribelet usr/share/doc/scribelet-devservice; do
  [[ ! -e /$f ]] || fail "/$f is still there after apt-get remove"
done
echo "removed: ${packages[*]}"
echo "package test passed"
