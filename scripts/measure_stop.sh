#!/usr/bin/env bash
# Figures of stopping in the simulated host (run as root, by hand; not part of CI).
# NorvaneTunnel is installed as a service (norvanectl install) and each round:
#   1. connects VPN mode, waits for the tunnel, then "sc stop NorvaneTunnel":
#      the time from the request to the end of the service's process, with the
#      service's own split (its "stop took" line in the tunnel log);
#   2. connects again and sends "norvanectl disconnect" at once, while the
#      connect is under way: the time the command takes, and every network change
#      made after the stop's first clean-up command (there must be none).
# Usage: scripts/measure_stop.sh [ROUNDS] [--load]
#   --load  keeps both cores busy with stress-ng meanwhile
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/simhost_install.sh
. scripts/lib/simhost_install.sh
rounds=3; load=
for arg in "$@"; do
  case $arg in
    --load) load=1 ;;
    *[!0-9]*|'') echo "usage: scripts/measure_stop.sh [ROUNDS] [--load]" >&2; exit 2 ;;
    *) rounds=$arg ;;
  esac
done
scripts/setup.sh ${load:+stress-ng}
cmake --preset windows >/dev/null
cmake --build --preset windows --target NorvaneTunnel norvanectl norvane_pipe_client fake_xray fake_tun2socks \
  fake_wintun simhost_netsh simhost_route simhost_ipconfig >/dev/null
b=build/windows
dir=$PWD/$b/measure-stop-simhost
load_pid=
cleanup() {
  [ -n "$load_pid" ] && kill "$load_pid" 2>/dev/null
  testing/simhost/simhost.sh down "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
simhost_up "$dir" "$b" "$(command -v wine)"
# shellcheck disable=SC1091
. "$dir/state"
install=$dir/prefix/drive_c/Norvane
simhost_install "$install" "$b" "$b/tools/norvanectl/norvanectl.exe"
simhost_start_request "$install" '{"panelHost": "panel.norvane.app", "directDomains": ["domain:vpn.norvane.test"]}'
log=$dir/prefix/drive_c/ProgramData/Norvane/logs/tunnel.log

ctl() { testing/simhost/simhost.sh run "$dir" wine 'C:\Norvane\norvanectl.exe' "$@" 2>&1 | tr -d '\r'; }
state() { ctl status --json | sed -n 's/.*"state":"\([a-z]*\)".*/\1/p'; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
service_pid() {
  for p in $(ip netns pids "$ns"); do
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q 'NorvaneTunnel.exe' && { echo "$p"; return; }
  done
  return 0
}
# Ended means exited: a zombie waits for its parent to reap it (in a container
# whose init reaps late that took 1.5 s), which is not the service's time.
running() {
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
helper_log() {  # the netsh/route commands the host saw, in order
  ip netns exec "$ns" python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"sim\nlog\n"); s.shutdown(socket.SHUT_WR)
data = b""
while chunk := s.recv(65536): data += chunk
sys.stdout.write(data.decode().split("\n", 1)[1])' "$port"
}
helper_clear() {
  ip netns exec "$ns" python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"sim\nclear-log\n"); s.shutdown(socket.SHUT_WR); s.recv(100)' "$port"
}
connect_and_wait() {
  ctl connect 'C:\Norvane\config.json' >/dev/null
  for _ in $(seq 120); do [ "$(state)" = connected ] && return 0; sleep 0.5; done
  echo "the tunnel did not come up; the tunnel log follows" >&2; tr -d '\r' <"$log" >&2; exit 1
}

ctl install >/dev/null
if [ -n "$load" ]; then stress-ng --cpu "$(nproc)" --timeout 0 >/dev/null 2>&1 & load_pid=$!; fi
echo "== $rounds round(s)${load:+, both cores kept busy by stress-ng} =="
for round in $(seq "$rounds"); do
  connect_and_wait
  pid=$(service_pid)
  lines=$(wc -l <"$log")
  t0=$(now_ms)
  testing/simhost/simhost.sh run "$dir" wine sc stop NorvaneTunnel >/dev/null 2>&1 &
  sc_pid=$!
  seen=; stopped=
  while [ -n "$pid" ] && running "$pid"; do
    fresh=$(tail -n +"$((lines + 1))" "$log")
    [ -z "$seen" ] && grep -q 'NorvaneTunnel: stopping tunnel' <<<"$fresh" && seen=$(now_ms)
    [ -z "$stopped" ] && grep -q 'NorvaneTunnel: stopped' <<<"$fresh" && stopped=$(now_ms)
    sleep 0.05
  done
  t1=$(now_ms)
  wait "$sc_pid" || true
  split=$(tr -d '\r' <"$log" | sed -n 's/.*NorvaneTunnel: stop took //p' | tail -n 1)
  echo "round $round: sc stop while connected: $((t1 - t0)) ms to the process's end" \
    "(the service began stopping after $(( ${seen:-$t1} - t0 )) ms, logged its end after $(( ${stopped:-$t1} - t0 )) ms);" \
    "service: ${split:-no split line}"

  helper_clear
  ctl connect --no-wait 'C:\Norvane\config.json' >/dev/null
  t0=$(now_ms)
  ctl disconnect >/dev/null
  t1=$(now_ms)
  after=$(helper_log | awk '/delete route 0.0.0.0\/0/ { stopped = 1 } stopped && / (add|ADD) / { print "    " $0 }')
  echo "round $round: disconnect during the connect: $((t1 - t0)) ms; changes after the stop's clean-up began: ${after:+$'\n'}${after:-none}"
done
ctl uninstall >/dev/null
