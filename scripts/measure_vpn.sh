#!/usr/bin/env bash
# Figures of VPN mode in the simulated host (run as root, by hand; not part of CI):
#   1. connect time from Start to "Norvane tunnel ready", split into the fixed
#      sleeps, each network command, the core's test run, the adapter wait, the
#      children's launches, table reads and the engine's own time
#      (testing/simhost/connect_timing_win.cpp, in process, ROUNDS rounds);
#   2. CPU time per minute of NorvaneTunnel in console mode while connected and
#      idle: the service with everything it starts (its cgroup), the service
#      process alone, and the shared wineserver.
# Usage: scripts/measure_vpn.sh [ROUNDS] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/simhost_install.sh
. scripts/lib/simhost_install.sh
rounds=${1:-5}; seconds=${2:-60}
scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target norvane_connect_timing NorvaneTunnel norvane_pipe_client fake_xray \
  fake_tun2socks fake_wintun simhost_netsh simhost_route simhost_ipconfig >/dev/null
b=build/windows
dir=$PWD/$b/measure-simhost
cg=/sys/fs/cgroup/cpuacct/norvane_measure_$$
cleanup() {
  [ -d "$cg" ] && { for p in $(cat "$cg/cgroup.procs" 2>/dev/null); do echo "$p" >/sys/fs/cgroup/cpuacct/cgroup.procs; done; rmdir "$cg"; } || true
  testing/simhost/simhost.sh down "$dir"
}
trap cleanup EXIT
simhost_up "$dir" "$b" "$(command -v wine)"

install=$dir/prefix/drive_c/Norvane
simhost_install "$install" "$b" "$b/testing/simhost/norvane_connect_timing.exe"
run() { testing/simhost/simhost.sh run "$dir" wine "$@"; }

echo "== Connect time ($rounds rounds, in process) =="
run 'C:\Norvane\norvane_connect_timing.exe' "$rounds" 2>/dev/null

echo
echo "== CPU while connected and idle ($seconds s) =="
# shellcheck disable=SC1091
. "$dir/state"
ticks=$(getconf CLK_TCK)
cpu_of() { awk -v t="$ticks" '{ printf "%.0f", ($14 + $15) * 1000 / t }' "/proc/$1/stat"; }  # ms
mkdir "$cg"
fifo=$(mktemp -u); mkfifo "$fifo"
( echo $BASHPID >"$cg/cgroup.procs"; exec testing/simhost/simhost.sh run "$dir" wine 'C:\Norvane\NorvaneTunnel.exe' --console ) \
  <"$fifo" >"$dir/measure-service.log" 2>&1 &
exec 3>"$fifo"
client() { run 'C:\Norvane\norvane_pipe_client.exe' "$@" 2>/dev/null | tr -d '\r'; }
for _ in $(seq 100); do [ "$(client 1)" = OK ] && break; sleep 0.2; done
simhost_start_request "$install"
echo "start: $(client 2 --file 'C:\Norvane\start.bin')"
for _ in $(seq 200); do client 4 | grep -q 'tunnel=1' && break; sleep 0.3; done
echo "status: $(client 4)"
sleep 2  # past the connect's last commands
pid_of() {  # the first process of the namespace whose command line holds $1
  for p in $(ip netns pids "$ns"); do
    if tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q -- "$1"; then echo "$p"; return; fi
  done
}
service_pid=$(pid_of 'NorvaneTunnel.exe --console')
server_pid=$(pid_of 'wineserver')
g0=$(cat "$cg/cpuacct.usage"); s0=$(cpu_of "$service_pid"); w0=$(cpu_of "$server_pid")
sleep "$seconds"
g1=$(cat "$cg/cpuacct.usage"); s1=$(cpu_of "$service_pid"); w1=$(cpu_of "$server_pid")
echo "status: $(client 4)"
awk -v g=$(( (g1 - g0) / 1000000 )) -v s=$((s1 - s0)) -v w=$((w1 - w0)) -v sec="$seconds" 'BEGIN {
  printf "  service and everything it starts: %6.0f ms CPU per minute (%.2f %% of one core)\n", g * 60 / sec, g / sec / 10
  printf "  the service process alone:        %6.0f ms CPU per minute\n", s * 60 / sec
  printf "  the shared wineserver:            %6.0f ms CPU per minute\n", w * 60 / sec }'
echo "stop: $(client 3)"
echo >&3; exec 3>&-
wait || true
rm -f "$fifo"
