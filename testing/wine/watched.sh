# Sourced by run.sh and simhost.sh. watched OUT DEBUGGER... -- PROGRAM...: runs
# PROGRAM with its output in the file OUT and passes that output on as it comes,
# so that a test ctest ends for its time-out still shows how far it got. (The
# output goes through a file: a console host Wine leaves behind after a child was
# ended early would otherwise keep the caller's output pipe, and ctest, waiting.)
#
# With NORVANE_TEST_TIMEOUT set (ctest's time-out for the test, in seconds), a
# program still running after two thirds of it is taken to hang: every Wine
# thread's stack is printed (DEBUGGER... is the command that runs winedbg in the
# program's prefix), then the program is ended and the run fails with a message,
# before ctest would kill it without a word.
# Returns the program's exit code.
watched() {
  local out=$1; shift
  local debugger=()
  while [ "$1" != -- ]; do debugger+=("$1"); shift; done
  shift
  # Appended, as the watchdog's lines are.
  "$@" >>"$out" 2>&1 &
  local pid=$!
  tail -n +1 -s 0.2 --pid="$pid" -f "$out" &
  local tail_pid=$!
  local watchdog=
  local limit=${NORVANE_TEST_TIMEOUT:-0}
  if [ "$limit" -gt 0 ]; then
    (
      bound=$((limit * 2 / 3))
      end=$(($(date +%s) + bound))
      while [ "$(date +%s)" -lt "$end" ]; do
        sleep 1
        kill -0 "$pid" 2>/dev/null || exit 0
      done
      echo "watched: $* still running after $bound s (ctest's limit is $limit s): the stacks of every Wine thread follow, then it is ended"
      dump=$((limit / 4))
      printf 'bt all\nquit\n' | timeout "$dump" "${debugger[@]}" 2>&1
      kill -9 "$pid" 2>/dev/null
    ) >>"$out" 2>&1 &
    watchdog=$!
  fi
  wait "$pid"
  local status=$?
  [ -n "$watchdog" ] && wait "$watchdog"
  wait "$tail_pid"
  # A program that fails before it writes a word (Wine failing to start it, say)
  # would otherwise leave ctest's log with nothing to go on.
  if [ "$status" -ne 0 ]; then
    local said="wrote $(stat -c %s "$out") bytes"
    [ -s "$out" ] || said="wrote nothing"
    echo "watched: $* ended with exit status $status and $said"
  fi
  return $status
}
