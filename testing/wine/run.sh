#!/usr/bin/env bash
# run.sh PREFIX WINE PROGRAM [ARGS...]: runs one Windows program under Wine in the
# test run's private prefix, quietly, and exits with the program's exit code.
# Output goes through a file: a console host Wine leaves behind after a child was
# ended early would otherwise keep the caller's output pipe (and ctest) waiting.
set -u
prefix=$1; wine=$2; shift 2
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=" DISPLAY=
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$wine" "$@" >"$out" 2>&1
status=$?
cat "$out"
exit $status
