# Sourced by the demo, the package tests, the man page check and the
# benchmark: starts a scribelet-devservice on a free port of 127.0.0.1 and
# waits for it to say where it listens, and stops it again.
#   start_devservice BINARY OUT_FILE ERR_FILE
# sets service_pid and url (http://127.0.0.1:PORT); returns 1, with url
# empty, when the service did not report its port within 10 s.
#   stop_devservice
# stops the service of service_pid, if any: SIGTERM, up to 5 s to end, then
# SIGKILL; then clears service_pid, so a second call does nothing.
start_devservice() {
  local binary=$1 out=$2 err=$3 first i
  : >"$out"  # there to read before the service opens it
  "$binary" --port 0 >"$out" 2>"$err" &
  service_pid=$!
  url=''
  for ((i = 0; i < 100; i++)); do  # up to 10 s
    if IFS= read -r first <"$out" && [[ $first =~ ^listening\ on\ (http://[^[:space:]]+:[0-9]+)$ ]]; then
      url=${BASH_REMATCH[1]}
      return 0
    fi
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

stop_devservice() {
  local i
  [[ -n ${service_pid:-} ]] || return 0
  if kill -TERM "$service_pid" 2>/dev/null; then
    for ((i = 0; i < 50; i++)); do  # up to 5 s
      kill -0 "$service_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$service_pid" 2>/dev/null || true
  fi
  wait "$service_pid" 2>/dev/null || true
  service_pid=''
}
