#!/usr/bin/env bash
# Command 2: set up, build every preset and run all tests. The Windows tests run
# last, under Wine; the run ends with ctest's summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1
jobs=$(nproc)
status=0
echo "== product code spells only what Microsoft's compiler takes =="
python3 scripts/check_portable.py || status=1
echo "== product code includes the standard headers it uses =="
python3 scripts/check_includes.py || status=1
# windows-clang builds the programs and the plugin once more with clang, whose
# warnings come closer to those of the compiler a Flutter app builds us with.
for preset in host host-tsan windows windows-clang; do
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
# fails twice fails the run. Every test that needed its rerun is named at the end,
# so that a real race does not hide behind the second try.
echo "== tests: windows =="
log=build/windows/ctest-windows.log
ctest --preset windows -j "$jobs" --repeat until-pass:2 2>&1 | tee "$log"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
# A failed attempt reads "Test #N: NAME ....***Failed" (or ***Timeout, ...); the
# tests that failed both times are listed after "The following tests FAILED:".
reran=$(sed -nE 's/^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: ([^ ]+) \.*\*\*\*.*/\2/p' "$log" | sort -u)
failed=$(sed -n '/The following tests FAILED:/,$p' "$log" |
  sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) .*/\1/p' | sort -u)
passed_on_rerun=$(comm -23 <(echo "$reran") <(echo "$failed") | xargs)
failed_again=$(comm -12 <(echo "$reran") <(echo "$failed") | xargs)
echo "== windows tests that needed their rerun: passed the second time: ${passed_on_rerun:-none};" \
  "failed again: ${failed_again:-none} =="
exit $status
