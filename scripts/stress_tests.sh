#!/usr/bin/env bash
# Runs tests many times while the machine is kept busy, to prove that they hold
# under load (by hand, as root; not part of CI). Both cores are loaded with
# stress-ng for the whole run; every run is a plain ctest run without reruns, and
# a test that failed or timed out in any run is counted against its name. The
# output of each failed run, with the failed tests' own output, is kept under
# build/stress/.
#
# Usage: scripts/stress_tests.sh [-n RUNS] [-p PRESET]... [-R REGEX] [--no-load]
#   -n RUNS     how many times (default 5)
#   -p PRESET   windows, host or host-tsan; repeatable (default windows)
#   -R REGEX    only the tests whose ctest names match (ctest's -R)
#   --no-load   without stress-ng (to compare)
# Examples:
#   scripts/stress_tests.sh -n 5                          the Windows suite 5 times
#   scripts/stress_tests.sh -n 50 -R '^vpn_service_tests$'
#   scripts/stress_tests.sh -n 3 -p host -p host-tsan -p windows
# Exit code 0 when no run failed.
set -uo pipefail
cd "$(dirname "$0")/.."
runs=5; presets=(); regex=; load=1
while [ $# -gt 0 ]; do
  case $1 in
    -n) runs=$2; shift 2 ;;
    -p) presets+=("$2"); shift 2 ;;
    -R) regex=$2; shift 2 ;;
    --no-load) load=; shift ;;
    *) sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "stress_tests: -n wants a positive number" >&2; exit 2; }
[ ${#presets[@]} -gt 0 ] || presets=(windows)

scripts/setup.sh stress-ng || exit 1
for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$(nproc)" >/dev/null ||
    { echo "stress_tests: the $preset build failed" >&2; exit 1; }
done

out=build/stress/$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
load_pid=
stop_load() { [ -n "$load_pid" ] && kill "$load_pid" 2>/dev/null; wait 2>/dev/null; }
trap stop_load EXIT
trap 'exit 130' INT TERM
if [ -n "$load" ]; then
  stress-ng --cpu "$(nproc)" --timeout 0 >/dev/null 2>&1 &
  load_pid=$!
fi

declare -A failures=()
failed_runs=0
begin=$(date +%s)
for i in $(seq "$runs"); do
  for preset in "${presets[@]}"; do
    log=$out/$preset-run$i.log
    start=$(date +%s)
    args=(--preset "$preset" -j "$(nproc)" --output-on-failure)
    [ -n "$regex" ] && args+=(-R "$regex")
    ctest "${args[@]}" >"$log" 2>&1
    status=$?
    # "N - name (Failed)" / "(Timeout)" / "(SEGFAULT)" ... after ctest's summary line.
    names=$(sed -n '/The following tests FAILED:/,$p' "$log" | sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) .*/\1/p')
    summary=$(grep -E 'tests passed' "$log" | tail -n 1)
    echo "run $i/$runs $preset: ${summary:-no summary} ($(( $(date +%s) - start )) s)"
    if [ $status -ne 0 ]; then
      failed_runs=$((failed_runs + 1))
      for name in $names; do
        failures[$preset/$name]=$(( ${failures[$preset/$name]:-0} + 1 ))
        echo "  failed: $name"
      done
    else
      rm -f "$log"
    fi
  done
done
echo "== $runs run(s) of ${presets[*]}${regex:+ (-R $regex)}${load:+ under stress-ng on $(nproc) cores}" \
  "in $(( $(date +%s) - begin )) s: $failed_runs failed run(s) =="
for key in "${!failures[@]}"; do echo "${failures[$key]} failure(s): $key"; done | sort -rn
[ $failed_runs -eq 0 ] || echo "logs of the failed runs: $out"
[ $failed_runs -eq 0 ]
