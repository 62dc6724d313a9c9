#!/usr/bin/env bash
# Packs the Node host library (clients/node) and the platform package of this
# machine into tarballs in ${BUILD_DIR:-build}, which an app installs with
#   npm install scribelet-host-<version>.tgz scribelet-sidecar-<platform>-<arch>-<version>.tgz
# Their paths are printed last, the library's first.
#
# - The library: `npm pack` alone fails on a fresh clone, since packing builds
#   the library first, which needs the locked devDependencies (TypeScript,
#   @types/node): they are installed here with `npm ci`. Its packed
#   package.json then names the platform packages of SIDECAR_PLATFORMS as
#   optionalDependencies, and is packed again. SIDECAR_PLATFORMS is this
#   machine's platform (linux-x64, say) unless set: an app's `npm ci` refuses
#   a lock file without an optional dependency that could not be installed,
#   so a library installed from tarballs may name only the platform packages
#   beside it. A release to a registry that has every platform package sets
#   SIDECAR_PLATFORMS="linux-x64 darwin-arm64" (clients/node/src/pack.ts).
# - The platform package, @scribelet/sidecar-<platform>-<arch> as Node names
#   them (linux-x64 here, darwin-arm64 on an Apple silicon Mac): the shipped
#   scribelet (${SHIP_DIR:-build-ship}/scribelet, from `make ship`),
#   stripped and checked again by check-shipped.sh, and the sample recording.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

fail() {
  echo "pack-node: $*" >&2
  exit 1
}

out_dir=$(realpath -m "${BUILD_DIR:-build}")
shipped=$(realpath -m "${SHIP_DIR:-build-ship}/scribelet")
[[ -x $shipped ]] || fail "$shipped not found; build it first (make ship)"
mkdir -p "$out_dir"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  ./scripts/install-deps.sh --node
fi

# shellcheck source=scripts/npm-ci.sh
source scripts/npm-ci.sh
# shellcheck source=scripts/shipped.sh
source scripts/shipped.sh
npm_ci_when_changed clients/node

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pack() { # FOLDER [npm pack options]: packs FOLDER into $stage/out, prints the tarball's path
  local tarball
  tarball=$(cd "$1" && npm pack --silent --pack-destination "$stage/out" "${@:2}" | tail -n 1)
  echo "$stage/out/$tarball"
}
mkdir "$stage/out"

cd clients/node
rm -rf dist
library=$(pack .)
tar -xzf "$library" -C "$stage"
rm "$library"
read -r -a platforms <<<"${SIDECAR_PLATFORMS:-$(node -p 'process.platform + "-" + process.arch')}"
node dist/pack.js host "$stage/package" "${platforms[@]}"
cp "$repo/LICENSE" "$stage/package/"
library=$(pack "$stage/package" --ignore-scripts)

node dist/pack.js sidecar "$stage/sidecar" "$shipped" "$repo/testdata/sample.wav" "$repo/LICENSE"
program=$stage/sidecar/bin/scribelet
strip_shipped "$program"
"$repo/scripts/check-shipped.sh" "$program" >&2
sidecar=$(pack "$stage/sidecar")

mv "$library" "$sidecar" "$out_dir/"
echo "$out_dir/$(basename "$library")"
echo "$out_dir/$(basename "$sidecar")"
