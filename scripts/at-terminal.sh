#!/usr/bin/env bash
# Runs a command as a person would who typed it at a terminal and then left
# it alone: under a pseudo-terminal (util-linux's `script`) whose input stays
# open and idle, so that anything waiting for a key would wait for good. The
# command has to end by itself within SECONDS.
#
#   scripts/at-terminal.sh SECONDS COMMAND [ARG...]
#
# Exits with the command's status; 124 when it was still running after
# SECONDS and had to be ended. On macOS, whose `script` takes other options,
# it exits 77 (skipped). CTest runs it around the demo's own entry (the test
# demo_at_terminal).
set -u -o pipefail

seconds=${1:-}
if [[ ! $seconds =~ ^[1-9][0-9]*$ ]] || (($# < 2)); then
  echo "usage: $0 SECONDS COMMAND [ARG...]" >&2
  exit 2
fi
shift

if ! script --version 2>/dev/null | grep -q util-linux; then
  if [[ $(uname -s) == Darwin ]]; then
    echo "at-terminal: no util-linux script here; skipped" >&2
    exit 77
  fi
  echo "at-terminal: util-linux's script not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# The terminal's input is a pipe that stays open and never carries a byte.
# Given no input at all (</dev/null), script would pass an end of file on to
# the terminal, and a command reading a key would go on at once instead of
# waiting as it does for a person.
exec {idle}< <(exec sleep $((seconds + 30)))
idle_pid=$!

timeout -k 10 "$seconds" env SHELL=/bin/bash script -qec "$(printf '%q ' "$@")" /dev/null <&"$idle"
status=$?

exec {idle}<&-
kill "$idle_pid" 2>/dev/null
if ((status == 124 || status == 137)); then
  echo "at-terminal: still running after ${seconds}s at a terminal, ended: $*" >&2
  exit 124
fi
exit "$status"
