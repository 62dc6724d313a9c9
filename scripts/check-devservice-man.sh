#!/usr/bin/env bash
# Checks that the dev service's man page is in step with the program: it
# lists the options and the endpoints that `scribelet-devservice --help`
# lists, no more and no fewer, and its example shows the lines the program
# prints on start, the port aside.
#
#   DEVSERVICE=build/scribelet-devservice scripts/check-devservice-man.sh
set -u -o pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=scripts/start-devservice.sh
. scripts/start-devservice.sh

service=${DEVSERVICE:-build/scribelet-devservice}
page=doc/scribelet-devservice.1.in
tmp=$(mktemp -d)
service_pid=''
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
  stop_devservice
  rm -rf "$tmp"
}
trap cleanup EXIT
status=0

# A section of the page's source, its \- as -.
section() {
  awk -v name="$1" '$0 == ".SH " name { found = 1; next } /^\.SH / { found = 0 } found' "$page" | sed 's/\\-/-/g'
}
# The tags of a section's entries: the line after each .TP, without its
# font request and quotes.
tags() { section "$1" | awk '/^\.TP/ { getline; print }' | sed -E 's/^\.[A-Z]+ //; s/"//g'; }
# Reports a difference between what --help says ($2) and what the page says ($3).
compare() {
  if ! diff -u --label "--help" --label "$page" "$2" "$3"; then
    echo "check-devservice-man: the man page's $1 differ from --help's" >&2
    status=1
  fi
}

if ! "$service" --help >"$tmp/help"; then
  echo "check-devservice-man: $service --help failed" >&2
  exit 1
fi

# Options: the names that start the lines of --help's list, and the page's tags.
sed -n '/^Options/,/^$/p' "$tmp/help" | grep -oE '^  (-h, )?--[a-z-]+' | grep -oE -- '--[a-z-]+' | sort >"$tmp/help.options"
tags OPTIONS | grep -oE -- '--[a-z-]+' | sort >"$tmp/page.options"
compare options "$tmp/help.options" "$tmp/page.options"

# Endpoints: method and path.
grep -oE '^  (GET|HEAD|POST|PUT|PATCH|DELETE) +/[^ ]*' "$tmp/help" | tr -s ' ' | sed 's/^ //' | sort >"$tmp/help.endpoints"
tags ENDPOINTS | grep -E '^(GET|HEAD|POST|PUT|PATCH|DELETE) /' | sort >"$tmp/page.endpoints"
compare endpoints "$tmp/help.endpoints" "$tmp/page.endpoints"

# The start-up lines: the example's, after its command up to the next
# command, and all that the program prints before a request comes (its
# output once it has stayed the same for half a second).
section EXAMPLES | awk '/^\$ scribelet-devservice / { shown = 1; next } /^\$ / { shown = 0 } shown' >"$tmp/page.banner"
if ! start_devservice "$service" "$tmp/service.out" "$tmp/service.err"; then
  echo "check-devservice-man: the dev service did not start" >&2
  cat "$tmp/service.err" >&2
  exit 1
fi
for ((i = 0, still = 0; i < 50 && still < 5; i++)); do
  size=$(wc -c <"$tmp/service.out")
  sleep 0.1
  if (($(wc -c <"$tmp/service.out") == size)); then ((still++)); else still=0; fi
done
normalise() { sed -E 's#http://127\.0\.0\.1:[0-9]+#http://127.0.0.1:PORT#g' "$1"; }
if ! diff -u --label "$service" --label "$page" <(normalise "$tmp/service.out") <(normalise "$tmp/page.banner"); then
  echo "check-devservice-man: the man page's example start-up differs from the program's" >&2
  status=1
fi

if ((status == 0)); then echo "check-devservice-man: the man page is in step with the program" >&2; fi
exit $status
