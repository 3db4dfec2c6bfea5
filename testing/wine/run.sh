#!/usr/bin/env bash
# run.sh PREFIX WINE PROGRAM [ARGS...]: runs one Windows program under Wine in the
# test run's private prefix, quietly, and exits with the program's exit code.
# Its output is passed on as it comes (see watched.sh).
set -u
prefix=$1; wine=$2; shift 2
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=" DISPLAY=
. "$(dirname "$0")/watched.sh"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
watched "$out" "$wine" winedbg -- "$wine" "$@"
exit $?
