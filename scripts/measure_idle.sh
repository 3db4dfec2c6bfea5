#!/usr/bin/env bash
# The cost of a connected, idle session, before and after the statistics channel
# and the quiet status lines, side by side (run as root, by hand; not part of CI):
#   1. CPU time per minute in the simulated host while a VPN session is connected
#      and idle: the service with everything it starts (a cgroup), the service
#      process alone, and the prefix's wineserver;
#   2. the same for a proxy session's process ("norvanectl connect FILE --proxy");
#   3. tunnel-log bytes written per hour while a client polls the status once a
#      second ("norvanectl status --watch": the service's and the client's lines);
#   4. the status round trip (VpnIpcClient::QueryStatus) and the plugin's
#      per-tick cost, with testing/pipe_bench.
# "before" is the commit BEFORE (default 1655681) built in build/before from
# `git archive`; "after" is this checkout. Usage:
#   scripts/measure_idle.sh [SECONDS] [POLLS] [BEFORE]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/simhost_install.sh
. scripts/lib/simhost_install.sh
seconds=${1:-60}; polls=${2:-300}; before=${3:-1655681}
scripts/setup.sh
targets=(NorvaneTunnel norvanectl norvane_pipe_client norvane_pipe_bench fake_xray fake_tun2socks fake_wintun
         simhost_netsh simhost_route simhost_ipconfig)
launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [ ! -f build/before/src/.commit ] || [ "$(cat build/before/src/.commit)" != "$before" ]; then
  rm -rf build/before/src; mkdir -p build/before/src
  git archive "$before" | tar -x -C build/before/src
  echo "$before" >build/before/src/.commit
fi
# The same relative layout as this checkout, so ccache shares the unchanged objects.
(cd build/before/src && cmake --preset windows "${launcher[@]}" >/dev/null &&
  cmake --build --preset windows --target "${targets[@]}" >/dev/null)
cmake --preset windows "${launcher[@]}" >/dev/null
cmake --build --preset windows --target "${targets[@]}" >/dev/null

wine=$(command -v wine)
ticks=$(getconf CLK_TCK)
cpu_of() { awk -v t="$ticks" '{ printf "%.0f", ($14 + $15) * 1000 / t }' "/proc/$1/stat" 2>/dev/null || echo 0; }  # ms
declare -A fig

measure() {  # measure NAME BUILD
  local name=$1 b=$2 dir=$PWD/build/windows/measure-idle-$1
  local cg=/sys/fs/cgroup/cpuacct/norvane_idle_$$_$1
  local install=$dir/prefix/drive_c/Norvane
  local log=$dir/prefix/drive_c/ProgramData/Norvane/logs/tunnel.log
  testing/simhost/simhost.sh down "$dir" >/dev/null 2>&1 || true
  simhost_up "$dir" "$b" "$wine"
  simhost_install "$install" "$b" "$b/tools/norvanectl/norvanectl.exe" "$b/testing/norvane_pipe_bench.exe"
  simhost_start_request "$install"
  # shellcheck disable=SC1091
  . "$dir/state"
  run() { testing/simhost/simhost.sh run "$dir" "$wine" "$@"; }
  ctl() { run 'C:\Norvane\norvanectl.exe' "$@" 2>&1 | tr -d '\r'; }
  pid_of() {
    for p in $(ip netns pids "$ns"); do
      if tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q -- "$1"; then echo "$p"; return; fi
    done
  }
  cg_cpu() { echo $(( $(cat "$cg/cpuacct.usage") / 1000000 )); }  # ms
  mkdir -p "$cg"

  echo "== $name: VPN mode, installed service =="
  ctl install >/dev/null
  run net start NorvaneTunnel >/dev/null 2>&1 || true
  local service=""
  for _ in $(seq 100); do service=$(pid_of 'NorvaneTunnel.exe'); [ -n "$service" ] && break; sleep 0.2; done
  echo "$service" >"$cg/cgroup.procs"  # what it starts from now on is counted with it
  ctl connect 'C:\Norvane\config.json' | head -3
  for _ in $(seq 200); do ctl status --json | grep -q '"state":"connected"' && break; sleep 0.5; done
  ctl status | head -2
  sleep 3
  local server; server=$(pid_of wineserver)
  local g0 s0 w0; g0=$(cg_cpu); s0=$(cpu_of "$service"); w0=$(cpu_of "$server")
  sleep "$seconds"
  local g1 s1 w1; g1=$(cg_cpu); s1=$(cpu_of "$service"); w1=$(cpu_of "$server")
  fig[$name,tree]=$(( (g1 - g0) * 60 / seconds )); fig[$name,service]=$(( (s1 - s0) * 60 / seconds ))
  fig[$name,wineserver]=$(( (w1 - w0) * 60 / seconds ))

  local l0; l0=$(stat -c %s "$log")
  ctl status --watch --count "$polls" >/dev/null
  local l1; l1=$(stat -c %s "$log")
  fig[$name,log]=$(( (l1 - l0) * 3600 / polls ))
  fig[$name,rtt]=$(run 'C:\Norvane\norvane_pipe_bench.exe' 300 2>/dev/null | tr -d '\r' |
                   sed -n 's/^VpnIpcClient::QueryStatus: .*(\([0-9.]*\) ms each).*/\1/p')
  # The service manager's answer does not depend on the build: measured once.
  [ "$name" = after ] && fig[installed]=$(run 'C:\Norvane\norvane_pipe_bench.exe' --installed 10 2>/dev/null |
                         tr -d '\r' | sed -n 's/^IsServiceInstalled: .*(\([0-9.]*\) ms each).*/\1/p')
  ctl disconnect >/dev/null
  ctl uninstall >/dev/null

  echo "== $name: proxy mode, norvanectl connect --proxy =="
  local pcg=${cg}_proxy
  mkdir -p "$pcg"
  ( echo $BASHPID >"$pcg/cgroup.procs"; exec testing/simhost/simhost.sh run "$dir" "$wine" \
      'C:\Norvane\norvanectl.exe' connect 'C:\Norvane\config.json' --proxy ) >"$dir/proxy-session.log" 2>&1 &
  local session=$!
  local ctlpid=""
  for _ in $(seq 100); do ctlpid=$(pid_of 'norvanectl.exe connect'); [ -n "$ctlpid" ] && break; sleep 0.2; done
  sleep 5
  local p0 c0 q0; p0=$(( $(cat "$pcg/cpuacct.usage") / 1000000 )); c0=$(cpu_of "$ctlpid"); q0=$(cpu_of "$server")
  sleep "$seconds"
  local p1 c1 q1; p1=$(( $(cat "$pcg/cpuacct.usage") / 1000000 )); c1=$(cpu_of "$ctlpid"); q1=$(cpu_of "$server")
  fig[$name,proxytree]=$(( (p1 - p0) * 60 / seconds )); fig[$name,proxyctl]=$(( (c1 - c0) * 60 / seconds ))
  fig[$name,proxywineserver]=$(( (q1 - q0) * 60 / seconds ))
  tail -2 "$dir/proxy-session.log" | tr -d '\r'
  kill "$session" 2>/dev/null || true

  testing/simhost/simhost.sh down "$dir" >/dev/null 2>&1 || true
  wait "$session" 2>/dev/null || true
  for c in "$pcg" "$cg"; do
    for p in $(cat "$c/cgroup.procs" 2>/dev/null); do echo "$p" >/sys/fs/cgroup/cpuacct/cgroup.procs 2>/dev/null || true; done
    rmdir "$c" 2>/dev/null || true
  done
}

measure before build/before/src/build/windows
measure after build/windows

row() { printf '  %-58s %12s %12s\n' "$1" "${fig[before,$2]:-?}" "${fig[after,$2]:-?}"; }
echo
echo "== Connected and idle, $seconds s each (ms of CPU per minute unless noted) =="
printf '  %-58s %12s %12s\n' "" "before" "after"
row "VPN: the service and every process it starts" tree
row "VPN: the service process alone" service
row "VPN: the prefix's wineserver" wineserver
row "proxy: norvanectl --proxy and every process it starts" proxytree
row "proxy: the norvanectl process alone" proxyctl
row "proxy: the prefix's wineserver" proxywineserver
row "tunnel-log bytes per hour, status polled once a second" log
row "VpnIpcClient::QueryStatus round trip (ms)" rtt
echo "  IsServiceInstalled, the service manager's answer a second apart: ${fig[installed]:-?} ms"
echo "  plugin tick against the service: before = IsServiceInstalled + QueryStatus on every tick,"
echo "  after = QueryStatus (the installed answer is kept for a minute)"
