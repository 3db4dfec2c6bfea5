#!/usr/bin/env bash
# prefix.sh create|stop PREFIX WINE
# create: replaces PREFIX by a fresh Wine prefix (no mono, no gecko) and leaves its
# wineserver running for the tests; stop: ends that wineserver.
set -eu
action=$1; prefix=$2; wine=$3
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=" DISPLAY=
server=$(command -v wineserver)
case $action in
  create)
    [ -d "$prefix" ] && { "$server" -k 2>/dev/null || true; rm -rf "$prefix"; }
    mkdir -p "$prefix"
    "$wine" wineboot -i >/dev/null 2>&1
    "$server" -w
    # Keep one server and Wine's own system processes alive across the tests, with
    # their output detached: a process that inherited a test's output pipe would
    # keep ctest waiting for it long after the test ended.
    "$server" -p </dev/null >/dev/null 2>&1
    "$wine" wineboot </dev/null >/dev/null 2>&1 ;;
  stop)
    "$server" -k 2>/dev/null || true ;;
  *) echo "usage: prefix.sh create|stop PREFIX WINE" >&2; exit 2 ;;
esac
