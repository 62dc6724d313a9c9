#!/usr/bin/env bash
# Checks that the passing self-test shown in the man page is what the program
# prints: runs `scribelet --selftest` with the shipped sample against
# scribelet-devservice and compares its report with the page's example, the
# URL's port and the milliseconds aside.
#
#   SCRIBELET=build/scribelet DEVSERVICE=build/scribelet-devservice scripts/check-man-sample.sh
set -u -o pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=scripts/start-devservice.sh
. scripts/start-devservice.sh

scribelet=${SCRIBELET:-build/scribelet}
service=${DEVSERVICE:-build/scribelet-devservice}
tmp=$(mktemp -d)
service_pid=''
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  stop_devservice
  rm -rf "$tmp"
}
trap cleanup EXIT

if ! start_devservice "$service" "$tmp/service.out" "$tmp/service.err"; then
  echo "check-man-sample: the dev service did not start" >&2
  cat "$tmp/service.err" >&2
  exit 1
fi

# The example: the lines between .nf and .fi after "A passing run", with the
# page's em dash as the program writes it.
awk '/^A passing run/ { found = 1 } found && /^\.fi/ { exit } found && shown { print } found && /^\.nf/ { shown = 1 }' \
  doc/scribelet.1.in | sed 's/\\(em/\xE2\x80\x94/g' >"$tmp/expected"

DICTATION_API_URL=$url timeout 30 "$scribelet" --selftest testdata/sample.wav >"$tmp/report"
status=$?
normalise() { sed -E 's#^API: http://127\.0\.0\.1:[0-9]+$#API: http://127.0.0.1:PORT#; s/ ok in [0-9]+ms$/ ok in Nms/' "$1"; }
if [[ $status -ne 0 ]] || ! diff -u <(normalise "$tmp/expected") <(normalise "$tmp/report"); then
  echo "check-man-sample: the man page's self-test example differs from the program's report (exit $status)" >&2
  exit 1
fi
echo "check-man-sample: the man page's example matches" >&2
