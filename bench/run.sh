#!/usr/bin/env bash
# Measures scribelet side by side with what a user would otherwise run, curl,
# against a local sink service on 127.0.0.1, and prints one table:
#
#   (a) start-up to "ready" against a healthy service  vs  curl -s <url>/health
#   (b) one "health" round trip on a kept-alive connection
#                                   vs  curl fetching N URLs on one connection
#   (c) a BENCH_MB (256) MB upload: wall time and peak resident memory
#                                   vs  curl -F file=@x.wav <url>/dictate
#   (d) lines per second for 100,000 requests of an unknown kind (no network),
#       next to the floor of writing the same reply lines one write each
#   (e) the job's "ms" for testdata/sample.wav against the dev service
#       (scribelet-devservice), median of 100 dictations
#
# Builds a Release binary in build-bench/, installs hyperfine, curl and GNU
# time when they are missing (scripts/install-deps.sh --bench), and removes
# its temporary files and stops the sink and the dev service on exit.
# Loopback only; every step has a time limit. Not part of the test suite: run
# it by hand.
#
# Environment: BENCH_MB (upload size in MiB, default 256), BENCH_RUNS (timed
# runs per command, default 10), BUILD_DIR (default build-bench), JOBS
# (build jobs, default 2). Times are medians over the runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/start-devservice.sh
. scripts/start-devservice.sh

mb=${BENCH_MB:-256}
runs=${BENCH_RUNS:-10}
build_dir=${BUILD_DIR:-build-bench}
jobs=${JOBS:-2}
health_lines=2000
protocol_lines=100000
dev_lines=100

say() { printf '%s\n' "$*" >&2; }
die() {
  say "bench: $*"
  exit 1
}

./scripts/install-deps.sh --bench
for tool in hyperfine curl cmake awk timeout dd; do
  command -v "$tool" >/dev/null || die "$tool not found"
done
[[ -x /usr/bin/time ]] || die "/usr/bin/time (GNU time) not found"

say "building Release in $build_dir"
cmake --preset bench -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$jobs" --target scribelet scribelet-bench-sink scribelet-devservice >/dev/null
scribelet=$PWD/$build_dir/scribelet
sink=$PWD/$build_dir/bench/scribelet-bench-sink
devservice=$PWD/$build_dir/scribelet-devservice

tmp=$(mktemp -d)
sink_pid=''
service_pid=''
cleanup() {
  if [[ -n $sink_pid ]]; then
    kill "$sink_pid" 2>/dev/null || true
    wait "$sink_pid" 2>/dev/null || true
  fi
  stop_devservice
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$sink" >"$tmp/port" &
sink_pid=$!
for _ in $(seq 100); do
  [[ -s $tmp/port ]] && break
  sleep 0.05
done
port=$(head -n 1 "$tmp/port")
[[ $port =~ ^[0-9]+$ ]] || die "the sink did not report its port"
url=http://127.0.0.1:$port
export DICTATION_API_URL=$url
curl -sf --max-time 5 "$url/health" >/dev/null || die "the sink does not answer at $url"

connections() { curl -s --max-time 5 "$url/connections" | tr -dc '0-9'; }

# --- inputs ---------------------------------------------------------------

le32() { # a number as four little-endian bytes
  local n=$1
  # shellcheck disable=SC2059  # the format is the escapes of the four bytes
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' \
    $((n & 255)) $(((n >> 8) & 255)) $(((n >> 16) & 255)) $(((n >> 24) & 255)))"
}
# A WAV header (PCM, mono, 16 kHz, 16-bit) followed by silence; nobody on
# the way looks inside.
wav=$tmp/x.wav
bytes=$((mb * 1024 * 1024))
{
  printf 'RIFF'
  le32 $((bytes - 8))
  printf 'WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00data'
  le32 $((bytes - 44))
  head -c $((bytes - 44)) /dev/zero
} >"$wav"
[[ $(wc -c <"$wav") -eq $bytes ]] || die "could not write $wav"

printf '{"type":"dictate","job_id":"bench","wav_path":"%s","source":"bench"}\n' "$wav" >"$tmp/dictate.jsonl"
: >"$tmp/empty.jsonl"
for _ in $(seq "$health_lines"); do printf '{"type":"health"}\n'; done >"$tmp/health.jsonl"
for _ in $(seq "$health_lines"); do printf 'url = "%s/health"\n' "$url"; done >"$tmp/urls.cfg"
printf 'url = "%s/health"\n' "$url" >"$tmp/url1.cfg"
# Fixed-width job ids, so that every reply line has the same length.
awk -v n="$protocol_lines" \
  'BEGIN { for (i = 0; i < n; i++) printf "{\"type\":\"bench\",\"job_id\":\"j%07d\"}\n", i }' >"$tmp/unknown.jsonl"

# --- functions ------------------------------------------------------------

# Runs hyperfine on the given commands and leaves their median times in
# seconds, one line per command in order, in $tmp/$1.csv.
bench() {
  local name=$1
  shift
  if ! timeout 900 hyperfine -N --style none --warmup 2 --runs "$runs" --export-csv "$tmp/$name.raw.csv" "$@" \
    </dev/null >"$tmp/$name.log" 2>&1; then
    cat "$tmp/$name.log" >&2
    die "hyperfine failed for $name"
  fi
  # The columns after the command: mean, stddev, median, user, system, min, max.
  awk -F, 'NR > 1 { print $(NF - 4) }' "$tmp/$name.raw.csv" >"$tmp/$name.csv"
}
median() { sed -n "$2p" "$tmp/$1.csv"; } # seconds, of the command numbered $2
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo missed; fi; }

rows=()
row() { rows+=("$(printf '| %s | %s | %s | %s |' "$1" "$2" "$3" "$4")"); }

# --- (a) start-up to ready --------------------------------------------------

say "(a) start-up to ready"
bench startup "$scribelet" "curl -s --max-time 5 $url/health"
a_s=$(median startup 1)
a_c=$(median startup 2)
row "(a) start-up to \"ready\", healthy service" "$(calc '%.1f ms' "$a_s*1000")" \
  "$(calc '%.1f ms' "$a_c*1000")" "$(calc '%.2f' "$a_s/$a_c")"

# --- (b) one health round trip on a kept-alive connection --------------------

say "(b) health round trips on a kept-alive connection"
before=$(connections)
timeout 120 "$scribelet" <"$tmp/health.jsonl" >"$tmp/health.out" 2>/dev/null
after=$(connections)
ok_lines=$(grep -c '"type":"health_result","ok":true' "$tmp/health.out" || true)
[[ $ok_lines -eq $health_lines ]] || die "scribelet answered $ok_lines of $health_lines health lines with ok"
# The start-up probe and every health line after it; the sink counts its own
# /connections request too.
b_conns=$((after - before - 1))
c_conns=$(timeout 120 curl -s -o /dev/null -w '%{num_connects}\n' -K "$tmp/urls.cfg" | awk '{ s += $1 } END { print s }')
bench health "sh -c 'exec $scribelet <$tmp/health.jsonl'" "sh -c 'exec $scribelet <$tmp/empty.jsonl'" \
  "curl -s -K $tmp/urls.cfg" "curl -s -K $tmp/url1.cfg"
b_s=$(calc '%.9f' "($(median health 1) - $(median health 2)) / $health_lines")
b_c=$(calc '%.9f' "($(median health 3) - $(median health 4)) / ($health_lines - 1)")
row "(b) one \"health\" round trip, kept alive" "$(calc '%.0f µs' "$b_s*1e6")" "$(calc '%.0f µs' "$b_c*1e6")" \
  "$(calc '%.2f' "$b_s/$b_c")"
row "(b) connections for $health_lines round trips" "$b_conns" "$c_conns" "—"

# --- (c) upload ---------------------------------------------------------------

say "(c) $mb MiB upload"
timeout 300 "$scribelet" <"$tmp/dictate.jsonl" >"$tmp/dictate.out" 2>/dev/null
grep -q "\"type\":\"result\".*received $bytes file bytes" "$tmp/dictate.out" ||
  die "scribelet's upload did not arrive whole: $(tail -n 1 "$tmp/dictate.out")"
curl_upload="curl -s --max-time 300 -o /dev/null -F file=@$wav $url/dictate"
curl -s --max-time 300 -F "file=@$wav" "$url/dictate" | grep -q "received $bytes file bytes" ||
  die "curl's upload did not arrive whole"

bench upload "sh -c 'exec $scribelet <$tmp/dictate.jsonl'" "sh -c 'exec $curl_upload'"
c_s=$(median upload 1)
c_c=$(median upload 2)
# The upload step alone, as the job times it (its "ms").
job_ms=$(timeout 300 "$scribelet" <"$tmp/dictate.jsonl" 2>/dev/null | grep -o '"ms":[0-9]*' | tr -dc '0-9')

peak_kib() { # the largest peak resident set size, in KiB, of three runs of the command given
  local best=0 kib
  for _ in 1 2 3; do
    kib=$(/usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }')
    ((kib > best)) && best=$kib
  done
  echo "$best"
}
m_s=$(peak_kib sh -c "exec $scribelet <$tmp/dictate.jsonl")
m_c=$(peak_kib sh -c "exec $curl_upload")
row "(c) $mb MiB upload, wall time" "$(calc '%.0f ms' "$c_s*1000")" "$(calc '%.0f ms' "$c_c*1000")" \
  "$(calc '%.2f' "$c_s/$c_c")"
row "(c) of which the upload step (the job's \"ms\")" "$job_ms ms" "—" "—"
row "(c) $mb MiB upload, peak resident memory" "$(calc '%.1f MiB' "$m_s/1024")" "$(calc '%.1f MiB' "$m_c/1024")" \
  "$(calc '%.2f' "$m_s/$m_c")"

# --- (d) protocol throughput --------------------------------------------------

say "(d) $protocol_lines requests of an unknown kind"
timeout 120 "$scribelet" <"$tmp/unknown.jsonl" 2>/dev/null | grep '"stage":"protocol"' >"$tmp/unknown.out"
[[ $(wc -l <"$tmp/unknown.out") -eq $protocol_lines ]] || die "scribelet did not answer every unknown-kind line"
line_bytes=$(head -n 1 "$tmp/unknown.out" | wc -c)
# The floor: dd writing the same reply lines one write(2) each (and reading
# each with one read), into a pipe as the host would read them.
bench protocol --output=pipe "sh -c 'exec $scribelet <$tmp/unknown.jsonl'" \
  "sh -c 'exec $scribelet <$tmp/empty.jsonl'" "dd if=$tmp/unknown.out bs=$line_bytes status=none"
d_s=$(calc '%.6f' "$(median protocol 1) - $(median protocol 2)")
d_floor=$(median protocol 3)
row "(d) requests needing no network, lines/s" "$(calc '%.0f' "$protocol_lines/$d_s")" "n/a" "n/a"
row "(d) floor: the same reply lines, one write each (dd), lines/s" "$(calc '%.0f' "$protocol_lines/$d_floor")" \
  "n/a" "$(calc '%.2f' "$d_s/$d_floor")"

# --- (e) the sample against the dev service ------------------------------------

say "(e) $dev_lines dictations of testdata/sample.wav against the dev service"
start_devservice "$devservice" "$tmp/dev.out" /dev/null || true
dev_url=$url
[[ $dev_url =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || die "the dev service did not report its address"
sample=$PWD/testdata/sample.wav
for i in $(seq "$dev_lines"); do
  printf '{"type":"dictate","job_id":"d%d","wav_path":"%s","source":"bench"}\n' "$i" "$sample"
done >"$tmp/dev.jsonl"
DICTATION_API_URL=$dev_url timeout 120 "$scribelet" <"$tmp/dev.jsonl" 2>/dev/null | grep '"type":"result"' >"$tmp/dev.results" || true
[[ $(wc -l <"$tmp/dev.results") -eq $dev_lines ]] || die "scribelet did not answer every dictation against the dev service with a result"
# Each result's "ms", the last key; a zero "ms" is left out of the line.
e_ms=$(sed -E 's/.*"ms":([0-9]+)}$/\1/; t; s/.*/0/' "$tmp/dev.results" | sort -n |
  awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')
row "(e) dictation of the sample against the dev service (the job's \"ms\", median of $dev_lines)" "$e_ms ms" "—" "—"

# --- report ---------------------------------------------------------------

cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
mem=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo 2>/dev/null || true)
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(nproc) CPUs, ${cpu:-unknown CPU}, ${mem:-unknown} memory, $(uname -sr)"
echo "tools: $(hyperfine --version), $(curl --version | head -n 1 | cut -d' ' -f1-3)," \
  "median of $runs timed runs per command"
echo
echo "| figure | scribelet | curl | ratio |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
limit_kib=$(((mb + 16) * 1024))
echo "memory: peak RSS at most $mb MiB + 16 MiB ($((limit_kib / 1024)) MiB): $(verdict "$m_s <= $limit_kib")"
echo "upload: wall time no worse than curl -F: $(verdict "$c_s <= $c_c")"
echo "health: every round trip on one kept-alive connection: $(verdict "$b_conns == 1")"
echo "protocol: limited by the write per line (within 1.25x of the dd floor): $(verdict "$d_s <= 1.25 * $d_floor")"
echo "dev service: a dictation of the sample in at most 3 ms (median): $(verdict "$e_ms <= 3")"
