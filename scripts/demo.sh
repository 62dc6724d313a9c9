#!/usr/bin/env bash
# The whole job end to end on one machine: starts the stand-in dictation
# service, runs `scribelet --selftest` against it, then plays the host for a
# few requests through the sidecar and shows every line that goes each way.
#
# Expects the build in ${BUILD_DIR:-build} (`make demo` builds first). Exits 0
# when the self-test passed and both dictations sent to the sidecar came back
# with a result. Needs bash and coreutils only.
#
# The service's page shows every request of the demo. With DEMO_KEEP_SERVICE=1
# (as `make demo` runs it) and a terminal on standard input, the service stays
# up for the page until Enter is pressed; otherwise (a test, CI) the demo ends
# by itself.
set -u -o pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=scripts/start-devservice.sh
. scripts/start-devservice.sh

build_dir=${BUILD_DIR:-build}
scribelet=$build_dir/scribelet
service=$build_dir/scribelet-devservice
for bin in "$scribelet" "$service"; do
  if [[ ! -x $bin ]]; then
    echo "demo: $bin not found; build first (make build)" >&2
    exit 1
  fi
done

if [[ -t 1 && -z ${NO_COLOR:-} ]]; then
  bold=$'\e[1m' dim=$'\e[2m' green=$'\e[32m' red=$'\e[31m' off=$'\e[0m'
else
  bold='' dim='' green='' red='' off=''
fi

tmp=$(mktemp -d)
service_pid=''
scribelet_pid=''

# Waits up to $2 tenths of a second for process $1 to end.
wait_for_exit() {
  local i
  for ((i = 0; i < $2; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# shellcheck disable=SC2317  # called by the EXIT trap
stop_all() {
  if [[ -n $scribelet_pid ]] && kill -0 "$scribelet_pid" 2>/dev/null; then
    kill -TERM "$scribelet_pid" 2>/dev/null
    wait_for_exit "$scribelet_pid" 30 || kill -KILL "$scribelet_pid" 2>/dev/null
  fi
  stop_devservice
  rm -rf "$tmp"
}
trap stop_all EXIT
# A write to a scribelet that has gone away must fail, not end this script.
trap '' PIPE

section() { printf '\n%s== %s ==%s\n' "$bold" "$1" "$off"; }

# ---- the stand-in service, on a free port ----

section "stand-in dictation service"
start_devservice "$service" "$tmp/service.out" "$tmp/service.err" || true
if [[ -z $url ]]; then
  echo "${red}demo: the service did not report its port${off}" >&2
  cat "$tmp/service.err" >&2
  exit 1
fi
echo "$service --port 0  →  listening on $url"
echo "page: $url/"

# ---- self-test ----

section "scribelet --selftest"
DICTATION_API_URL=$url timeout 30 "$scribelet" --selftest
selftest_status=$?
if ((selftest_status == 0)); then
  echo "${green}self-test passed${off}"
elif ((selftest_status == 124)); then
  printf '\n%sself-test stopped after 30 s%s\n' "$red" "$off"
else
  echo "${red}self-test failed (exit status $selftest_status)${off}"
fi

# ---- the sidecar, this script playing the host ----

section "sidecar, this script as the host"
coproc SIDECAR { DICTATION_API_URL=$url exec timeout 60 "$scribelet" 2>"$tmp/scribelet.err"; }
scribelet_pid=$SIDECAR_PID
from_scribelet=${SIDECAR[0]}
to_scribelet=${SIDECAR[1]}
: >"$tmp/received"

show_received() {
  printf '%s\n' "$1" >>"$tmp/received"
  if [[ $1 == '{"type":"log"'* ]]; then
    printf '%sscribelet ← %s%s\n' "$dim" "$1" "$off"
  else
    printf 'scribelet ← %s\n' "$1"
  fi
}

# Shows the lines that scribelet writes until one matches $1 (each line within
# 15 s), then those that follow within a short pause: the log line that comes
# after a reply.
receive_until() {
  local line n
  for ((n = 0; n < 50; n++)); do
    if ! IFS= read -r -t 15 -u "$from_scribelet" line; then
      echo "${red}demo: no reply from scribelet${off}"
      return 1
    fi
    show_received "$line"
    [[ $line =~ $1 ]] && break
  done
  for ((n = 0; n < 50; n++)); do
    IFS= read -r -t 0.3 -u "$from_scribelet" line || break
    show_received "$line"
  done
}

# Sends one request line, then shows the replies up to the one matching $2.
# Once scribelet has failed to answer, the remaining requests are skipped.
answering=1
request() {
  ((answering)) || return 1
  printf '%s     host → %s%s\n' "$bold" "$1" "$off"
  printf '%s\n' "$1" >&"$to_scribelet" || { echo "${red}demo: scribelet is gone${off}"; answering=0; return 1; }
  receive_until "$2" || answering=0
}

receive_until '"type":"ready"' || answering=0
terminal='"type":"(result|error)"'
request '{"type":"health"}' '"type":"health_result"'
request '{"type":"dictate","job_id":"demo-1","wav_path":"testdata/sample.wav","source":"demo"}' "$terminal"
request '{"type":"dictate","job_id":"demo-2","wav_path":"testdata/sample.wav","source":"demo","cleanup":false,"dictation_options":"{\"output_type\":\"note\"}"}' "$terminal"
request '{"type":"dictate","job_id":"demo-3","wav_path":"testdata/no-such-file.wav","source":"demo"}' "$terminal"
request '{"type":"dictate","job_id":' "$terminal"

# End of input ends the sidecar.
exec {to_scribelet}>&-
if wait_for_exit "$scribelet_pid" 100; then
  wait "$scribelet_pid"
  sidecar_status=$?
else
  sidecar_status='still running after 10 s'
fi
echo "scribelet exited: $sidecar_status"

if [[ -s $tmp/scribelet.err ]]; then
  section "scribelet standard error"
  sed "s/^/$dim/; s/\$/$off/" "$tmp/scribelet.err"
fi

if [[ ${DEMO_KEEP_SERVICE:-0} == 1 && -t 0 ]]; then
  section "the service's page"
  echo "Every request above is on ${bold}$url/${off} (format, waveform and sound of"
  echo "each recording, the form fields, the reply); the page also sets the next replies."
  read -r -p "Press Enter to stop the service. " _ || true
fi

stop_devservice
section "service request log"
sed "s/^/$dim/; s/\$/$off/" "$tmp/service.err"

# ---- verdict ----

section "verdict"
failed=0
if ((selftest_status != 0)); then
  echo "${red}FAIL${off} self-test"
  failed=1
fi
for job in demo-1 demo-2; do
  if grep -q "^{\"type\":\"result\",\"job_id\":\"$job\"" "$tmp/received"; then
    echo "${green}ok${off}   result for $job"
  else
    echo "${red}FAIL${off} no result for $job"
    failed=1
  fi
done
if ((failed == 0)); then
  echo "${green}${bold}demo passed${off}"
else
  echo "${red}${bold}demo failed${off}"
fi
exit $failed
