#!/usr/bin/env bash
# xvfb_run.sh PREFIX WINE LAUNCHER PROGRAM [ARGS...]: runs a Windows program that
# needs top-level windows under Wine, in the test run's private prefix, with an
# X server of its own, and exits with the program's exit code.
#
# Wine creates top-level windows only with a display. Xvfb picks a free display
# number itself (-displayfd) and is always stopped afterwards: by the exit trap,
# or by a watchdog when this script is killed outright. LAUNCHER
# (flutter_desktop_launch.exe) puts the program on a desktop of its own, away
# from the prefix's default desktop that tests without a display share.
# Output is passed on as in testing/wine/run.sh (see testing/wine/watched.sh).
set -u
prefix=$1; wine=$2; launcher=$3; shift 3

work=$(mktemp -d)
xvfb_pid=
watchdog_pid=
cleanup() {
  [ -n "$watchdog_pid" ] && kill "$watchdog_pid" 2>/dev/null
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" \
  </dev/null >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
script_pid=$$
( while kill -0 "$script_pid" 2>/dev/null; do sleep 2; done; kill "$xvfb_pid" 2>/dev/null ) \
  </dev/null >/dev/null 2>&1 &
watchdog_pid=$!

# Xvfb writes the display number once it accepts connections.
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 70
fi
display=:$(head -n1 "$work/display")

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=" DISPLAY=$display
. "$(dirname "$0")/../wine/watched.sh"
watched "$work/out" "$wine" winedbg -- "$wine" "$launcher" "norvane-flutter-$script_pid" "$@"
exit $?
