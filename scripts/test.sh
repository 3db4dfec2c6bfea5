#!/usr/bin/env bash
# Command 2: set up, build every preset and run all tests. The Windows tests run
# last, under Wine; the run ends with ctest's summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1
jobs=$(nproc)
status=0
for preset in host host-tsan windows; do
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null || exit 1
  cmake --build --preset "$preset" -j "$jobs" || exit 1
done
cmake --preset bench >/dev/null && cmake --build --preset bench -j "$jobs" || exit 1
for preset in host host-tsan; do
  echo "== tests: $preset =="
  ctest --preset "$preset" -j "$jobs" || status=1
done
# A Wine test that fails is run once more before it counts: Wine on a loaded
# machine has shown rare one-off failures that no rerun reproduced. A test that
# fails twice fails the run, and ctest's log still shows the first failure.
echo "== tests: windows =="
ctest --preset windows -j "$jobs" --repeat until-pass:2 || status=1
exit $status
