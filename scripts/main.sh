#!/usr/bin/env bash
# Command 1: set up, build the Windows programs and run the main job under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows
prefix=$PWD/build/windows/demo-prefix
trap 'testing/wine/prefix.sh stop "$prefix" wine' EXIT
testing/wine/prefix.sh create "$prefix" wine
echo "== The tunnel spine over a real named pipe, under Wine =="
testing/wine/run.sh "$prefix" wine build/windows/testing/spine_demo.exe
echo "== Tunnel log (C:\\ProgramData\\Norvane\\logs\\tunnel.log in the demo prefix) =="
cat "$prefix/drive_c/ProgramData/Norvane/logs/tunnel.log"
