#!/usr/bin/env bash
# The Node packages as an app developer gets them. Builds the shipped
# scribelet (the `ship` preset, in build-ship/; up to date in seconds after
# `make ship`), packs the library and the platform package of this machine
# (scripts/pack-node.sh), and checks their manifests. Then, in scratch
# folders outside the repository, offline (no registry is asked, none is
# needed: both are local files):
#   - installs both tarballs into an empty project, runs the first dictation
#     of clients/node/README.md (`dictate.mjs`) against scribelet-devservice
#     with no binary named and a PATH that holds node alone, reinstalls with
#     `npm ci` from the lock file npm wrote, runs the packaged program's
#     self-test and scribelet-tauri-sidecar;
#   - installs the library alone, and checks that start() fails with
#     binary-missing, naming every place it looked.
# SCRIBELET_DEVSERVICE names the dev service (default: in ${BUILD_DIR:-build});
# SHIP_DIR a shipped scribelet built already (then nothing is built).
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "node-package-test: $*" >&2
  exit 1
}
say() { echo "node-package-test: $*"; }
now() { echo "${EPOCHREALTIME:-$(date +%s)}"; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }

devservice=$(realpath -m "${SCRIBELET_DEVSERVICE:-${BUILD_DIR:-build}/scribelet-devservice}")
[[ -x $devservice ]] || fail "$devservice not found; build first (make build)"

scratch=$(mktemp -d)
scratch=$(cd "$scratch" && pwd -P)
service_pid=''
# shellcheck source=scripts/start-devservice.sh
source scripts/start-devservice.sh
cleanup() {
  stop_devservice
  rm -rf "$scratch"
}
trap cleanup EXIT

# shellcheck source=scripts/shipped.sh
source scripts/shipped.sh
build_shipped "$scratch/ship.log" || fail "the shipped scribelet could not be built"

# ---- the packages ----

BUILD_DIR=$scratch/packages scripts/pack-node.sh >"$scratch/pack.out" 2>"$scratch/pack.err" || {
  cat "$scratch/pack.err" >&2
  fail "scripts/pack-node.sh failed"
}
mapfile -t tarballs < <(tail -n 2 "$scratch/pack.out")
library=${tarballs[0]}
sidecar=${tarballs[1]}
version=$(node -p 'require("./clients/node/package.json").version')
platform=$(node -p 'process.platform + "-" + process.arch')
name=@scribelet/sidecar-$platform
[[ $library == */scribelet-host-$version.tgz && -f $library ]] || fail "the library's tarball is $library"
[[ $sidecar == */scribelet-sidecar-$platform-$version.tgz && -f $sidecar ]] || fail "the platform package is $sidecar"
say "packed $(basename "$library") ($(wc -c <"$library") bytes) and $(basename "$sidecar") ($(wc -c <"$sidecar") bytes)"

mkdir "$scratch/unpacked"
tar -xzf "$sidecar" -C "$scratch/unpacked"
tar -xzOf "$library" package/package.json >"$scratch/library.json"
node - "$scratch/library.json" "$scratch/unpacked/package/package.json" "$name" "$version" <<'JS'
const [libraryPath, sidecarPath, name, version] = process.argv.slice(2);
const library = require(libraryPath);
const sidecar = require(sidecarPath);
const [os, cpu] = [process.platform, process.arch];
const expect = (what, got, want) => {
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    console.error(`node-package-test: ${what} is ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
    process.exit(1);
  }
};
expect("the library's optionalDependencies", library.optionalDependencies, { [name]: version });
expect("the library's bin", library.bin, { "scribelet-tauri-sidecar": "dist/tauri-sidecar-command.js" });
const { name: n, version: v, license, os: o, cpu: c } = sidecar;
expect("the platform package", { n, v, license, o, c }, { n: name, v: version, license: "MIT", o: [os], c: [cpu] });
JS
program=$scratch/unpacked/package/bin/scribelet
[[ -x $program ]] || fail "the platform package has no executable bin/scribelet"
cmp -s "$scratch/unpacked/package/share/scribelet/sample.wav" testdata/sample.wav ||
  fail "the platform package's share/scribelet/sample.wav is not testdata/sample.wav"
scripts/check-shipped.sh "$program" >/dev/null

# ---- installed into empty projects, offline ----

start_devservice "$devservice" "$scratch/service.out" "$scratch/service.err" || {
  cat "$scratch/service.err" >&2
  fail "the dev service did not start"
}
# No registry: --offline, with an empty cache and an address nothing answers.
offline=(--offline --registry=http://127.0.0.1:9/ --cache="$scratch/npm-cache" --no-audit --no-fund --loglevel=error)
# What the host runs with: node, and nothing else on PATH (no scribelet, no rustc, no compiler).
mkdir "$scratch/path"
ln -s "$(command -v node)" "$scratch/path/node"
run_node() { # DIR ARGS...: node in DIR with that PATH alone and no other variable
  (cd "$1" && env -i PATH="$scratch/path" HOME="$scratch" node "${@:2}")
}
# The README's first dictation, as it stands there.
first_host=$(awk '/`dictate\.mjs`/ { seen = 1 } seen && /^```js$/ { inside = 1; next } inside && /^```$/ { exit } inside' \
  clients/node/README.md)
[[ $first_host == *"Scribelet.start({ apiUrl })"* ]] || fail "no dictate.mjs in clients/node/README.md"

app=$scratch/first-host
mkdir "$app"
echo '{ "name": "first-host", "version": "1.0.0", "private": true }' >"$app/package.json"
printf '%s\n' "$first_host" >"$app/dictate.mjs"
started=$(now)
(cd "$app" && npm install "${offline[@]}" "$library" "$sidecar") || fail "npm install of both tarballs failed"
say "npm install of both tarballs into an empty project: $(since "$started")"

sample=node_modules/$name/share/scribelet/sample.wav
started=$(now)
got=$(run_node "$app" dictate.mjs "$url" "$sample") || fail "dictate.mjs failed"
[[ $got == "So this is a quick test of dictation, and it works." ]] || fail "dictate.mjs printed: $got"
say "node dictate.mjs $url $sample: $(since "$started"): $got"

rm -rf "$app/node_modules"
(cd "$app" && npm ci "${offline[@]}") || fail "npm ci from the lock file of the installing npm failed"
run_node "$app" dictate.mjs "$url" "$sample" >/dev/null || fail "dictate.mjs failed after npm ci"
selftest=$(cd "$app" && env -i PATH="$scratch/path" DICTATION_API_URL="$url" "node_modules/$name/bin/scribelet" --selftest) ||
  fail "the packaged scribelet's self-test failed: $selftest"
[[ $selftest == *"($app/node_modules/$name/share/scribelet/sample.wav) ... ok in "* ]] ||
  fail "the packaged self-test did not upload the packaged sample: $selftest"

mkdir "$app/src-tauri"
run_node "$app" node_modules/.bin/scribelet-tauri-sidecar >/dev/null || fail "scribelet-tauri-sidecar failed"
copied=("$app"/src-tauri/binaries/scribelet-*)
[[ ${#copied[@]} -eq 1 && -x ${copied[0]} ]] || fail "scribelet-tauri-sidecar made: ${copied[*]}"
cmp -s "${copied[0]}" "$app/node_modules/$name/bin/scribelet" || fail "${copied[0]} is not the packaged program"
say "scribelet-tauri-sidecar: src-tauri/binaries/$(basename "${copied[0]}")"

# The library alone: installed all the same, and start() says where it looked.
bare=$scratch/library-alone
mkdir "$bare"
echo '{ "name": "library-alone", "version": "1.0.0", "private": true }' >"$bare/package.json"
(cd "$bare" && npm install "${offline[@]}" "$library") || fail "npm install of the library alone failed"
[[ ! -e $bare/node_modules/$name ]] || fail "$name was installed without its tarball"
cat >"$bare/start.mjs" <<'JS'
import { Scribelet, StartError } from "@scribelet/host";
try {
  await (await Scribelet.start({ apiUrl: process.argv[2] })).stop();
  console.log("started");
} catch (e) {
  console.log(e instanceof StartError ? `${e.reason}: ${e.message}` : String(e));
}
JS
got=$(run_node "$bare" start.mjs "$url")
want="binary-missing: scribelet did not start: no scribelet program found: no binary was given; the platform package"
want+=" $name is not installed (looked from $bare/node_modules/@scribelet/host/dist); no scribelet on PATH:"
want+=" $scratch/path/scribelet. Pass binary, install $name, or put scribelet on PATH"
[[ $got == "$want" ]] || fail "without the platform package, start() said: $got"$'\n'"expected: $want"
say "without the platform package: $got"
say "PASS"
