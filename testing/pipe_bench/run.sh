#!/usr/bin/env bash
# run.sh [EXCHANGES]: the pipe round-trip benchmark in a private Wine prefix.
# NorvaneTunnel, norvanectl and the benchmark go into one folder (the service
# serves only its own folder), norvanectl registers the service, the benchmark
# starts it and measures, and norvanectl removes it again.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset windows >/dev/null
cmake --build --preset windows --target NorvaneTunnel norvanectl norvane_pipe_bench fake_wintun
prefix=$PWD/build/windows/bench-prefix
run() { testing/wine/run.sh "$prefix" wine "$@"; }
trap 'testing/wine/prefix.sh stop "$prefix" wine' EXIT
testing/wine/prefix.sh create "$prefix" wine
folder="$prefix/drive_c/Program Files/Norvane"
mkdir -p "$folder/xray"
cp build/windows/service/NorvaneTunnel.exe build/windows/tools/norvanectl/norvanectl.exe \
   build/windows/testing/norvane_pipe_bench.exe "$folder/"
cp build/windows/testing/fake_wintun/fake_wintun.dll "$folder/xray/wintun.dll"
run 'C:\Program Files\Norvane\norvanectl.exe' install
run 'C:\Program Files\Norvane\norvane_pipe_bench.exe' "${1:-2000}" || status=$?
run 'C:\Program Files\Norvane\norvanectl.exe' uninstall
exit "${status:-0}"
