#!/usr/bin/env bash
# Soak of VPN mode in the simulated host (run as root, by hand; not part of CI).
# NorvaneTunnel runs in console mode; CYCLES times: start a VPN session, wait
# for the tunnel, fetch through it from the host (the web server must see the VPN
# server's address), stop, wait until nothing runs. Meanwhile a second Windows
# process sends status requests over the pipe as fast as it can. Printed at the
# end: failed cycles (each also logged with its reason, and a copy of the tunnel
# log kept), the service's handle count and private bytes after the first cycle
# and after the last (as Windows reports them, and the Wine process as Linux
# sees it), the hammer's totals, and the routing table before and after.
# Usage: scripts/soak_vpn.sh [CYCLES]          default 100
# Environment: SOAK_NO_BUILD=1 uses the programs already built; SOAK_BUILD_DIR
# (default build/windows) is where they are; SOAK_DIR is the simulated host's
# folder (default SOAK_BUILD_DIR/soak-simhost; absolute); SOAK_TOOL overrides
# the path of norvane_soak_tool.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/simhost_install.sh
. scripts/lib/simhost_install.sh
cycles=${1:-100}
[[ $cycles =~ ^[1-9][0-9]*$ ]] || { echo "usage: scripts/soak_vpn.sh [CYCLES]" >&2; exit 2; }
b=${SOAK_BUILD_DIR:-build/windows}
if [ -z "${SOAK_NO_BUILD:-}" ]; then
  scripts/setup.sh
  cmake --preset windows >/dev/null
  cmake --build --preset windows --target NorvaneTunnel norvane_pipe_client norvane_soak_tool fake_xray \
    fake_tun2socks fake_wintun simhost_netsh simhost_route simhost_ipconfig >/dev/null
fi
tool=${SOAK_TOOL:-$b/testing/soak/norvane_soak_tool.exe}
dir=${SOAK_DIR:-$PWD/$b/soak-simhost}
case $dir in /*) ;; *) echo "SOAK_DIR must be absolute (Wine wants it so)" >&2; exit 2 ;; esac
wine=$(command -v wine)
install=$dir/prefix/drive_c/Norvane
stopfile=$install/hammer.stop
fifo=$(mktemp -u); hammer_pid=; service_up=
begin=$(date +%s)

cleanup() {
  [ -d "$install" ] && touch "$stopfile"
  [ -n "$hammer_pid" ] && { wait "$hammer_pid" 2>/dev/null || true; }
  if [ -n "$service_up" ]; then echo >&3 || true; exec 3>&-; wait "$service_up" 2>/dev/null || true; fi
  rm -f "$fifo"
  testing/simhost/simhost.sh down "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

simhost_up "$dir" "$b" "$wine"
ns=
# shellcheck disable=SC1091
. "$dir/state"   # ns, gwns
simhost_install "$install" "$b" "$tool"
tunnel_log=$dir/prefix/drive_c/ProgramData/Norvane/logs/tunnel.log
run() { testing/simhost/simhost.sh run "$dir" "$wine" "$@"; }
client() { run 'C:\Norvane\norvane_pipe_client.exe' "$@" 2>/dev/null | tr -d '\r'; }
soak_tool() { run 'C:\Norvane\norvane_soak_tool.exe' "$@" 2>/dev/null | tr -d '\r'; }
# Pids of the namespace's processes whose command line holds $1.
pids_of() {
  for p in $(ip netns pids "$ns"); do
    if tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q -- "$1"; then echo "$p"; fi
  done
}
# The whole table, without the entries the adapter's own address brings (a
# disconnect leaves that address, as Windows does) and the link state of routes
# on the adapter, which follows whether tun2socks holds the device.
routes() { ip -n "$ns" route show table all | sed 's/ linkdown//' | grep -Ev \
  'dev Norvane.*proto kernel|^(local|broadcast|multicast) .*dev Norvane|^fe80::.*dev Norvane' || true; }

# A session that sends everything through the VPN server, with one LAN bypass,
# so every cycle also adds and keeps the bypass route.
simhost_start_request "$install" '{"panelHost": "203.0.113.20", "bypassSubnets": ["10.99.0.0/16"]}'

mkfifo "$fifo"
run 'C:\Norvane\NorvaneTunnel.exe' --console <"$fifo" >"$dir/service.log" 2>&1 &
service_up=$!
exec 3>"$fifo"
for _ in $(seq 100); do [ "$(client 1)" = OK ] && break; sleep 0.2; done
[ "$(client 1)" = OK ] || { echo "the service does not answer; see $dir/service.log" >&2; exit 1; }
service_pid=$(pids_of 'NorvaneTunnel.exe --console' | head -n1)
[ -n "$service_pid" ] || { echo "the service's process is not to be found" >&2; exit 1; }
routes >"$dir/routes-before"

# Windows' figures of the service, then Linux's of its Wine process.
figures() {
  local win
  win=$(soak_tool figures NorvaneTunnel.exe 5) || true
  printf '%s; linux: ' "${win:-figures: nothing}"
  awk '/^VmRSS:|^RssAnon:/ { printf "%s=%s ", tolower(substr($1, 1, length($1) - 1)), $2 * 1024 }' \
    "/proc/$service_pid/status"
  echo "fds=$(find "/proc/$service_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)"
}
field() { grep -o "$1=[0-9]*" <<<"$2" | head -n1 | cut -d= -f2; }

failed=0
fail() {  # cycle, reason: logged, and the tunnel log kept as it is now
  echo "cycle $1: FAILED: $2"
  cp "$tunnel_log" "$dir/tunnel-cycle-$1.log" 2>/dev/null || true
}
wait_for() {  # seconds, command...: true once the command succeeds
  local end=$(($(date +%s) + $1)); shift
  until "$@"; do [ "$(date +%s)" -lt "$end" ] || return 1; sleep 0.3; done
}
tunnel_up() { client 4 | grep -q ' tunnel=1 '; }
all_stopped() {
  client 4 | grep -q '^OK running=0 tunnel=0 ' &&
    [ -z "$(pids_of 'tun2socks.exe')" ] && [ -z "$(pids_of 'xray.exe')" ]
}
cycle() {
  local i=$1 reply seen ok=1
  reply=$(client 2 --file 'C:\Norvane\start.bin')
  if [ "$reply" != OK ]; then
    fail "$i" "start replied: $reply"; ok=0
  elif ! wait_for 60 tunnel_up; then
    fail "$i" "no tunnel within 60 s; status: $(client 4)"; ok=0
  else
    seen=$(ip netns exec "$ns" curl -s --max-time 10 http://203.0.113.10/whoami || true)
    [ "$seen" = 198.51.100.1 ] || { fail "$i" "fetch through the tunnel gave '${seen}'"; ok=0; }
  fi
  reply=$(client 3)
  if [ "$reply" != OK ]; then
    fail "$i" "stop replied: $reply"; ok=0
  elif ! wait_for 30 all_stopped; then
    fail "$i" "not stopped within 30 s; status: $(client 4); tun2socks: $(pids_of tun2socks.exe | wc -l), xray: $(pids_of xray.exe | wc -l)"
    ok=0
  fi
  [ $ok = 1 ]
}

rm -f "$stopfile"
run 'C:\Norvane\norvane_soak_tool.exe' hammer 'C:\Norvane\hammer.stop' >"$dir/hammer.out" 2>"$dir/hammer.err" &
hammer_pid=$!
echo "== $cycles cycles (service $service_pid, hammer running) =="
for i in $(seq "$cycles"); do
  t0=$(date +%s)
  if ! cycle "$i"; then
    failed=$((failed + 1))
  elif [ "$i" = 1 ] || [ "$i" = "$cycles" ] || [ $((i % 10)) = 0 ]; then
    echo "cycle $i: ok ($(($(date +%s) - t0)) s)"
  fi
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "the service has ended after cycle $i; see $dir/service.log"
    cycles=$i; break
  fi
  # The first cycle warms up (first start, first children, first table reads).
  [ "$i" = 1 ] && { start_figures=$(figures); echo "  after cycle 1: $start_figures"; }
done
end_figures=$(figures 2>/dev/null) || true
echo "  after cycle $cycles: $end_figures"
touch "$stopfile"; wait "$hammer_pid" || true; hammer_pid=
routes >"$dir/routes-after"

change() {  # name: "start -> end (+x.xx %)"
  local a b
  a=$(field "$1" "$start_figures"); b=$(field "$1" "$end_figures")
  if [ -z "$a" ] || [ -z "$b" ]; then echo "not measured"; return; fi
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%d -> %d (%+.2f %%)", a, b, a ? (b - a) * 100 / a : 0 }'
}
echo
echo "== Results =="
echo "cycles:                  $cycles"
echo "failed cycles:           $failed"
echo "handle count:            $(change handles)   (GetProcessHandleCount; Wine answers 0)"
echo "handles, system list:    $(change handle_list)"
echo "private bytes:           $(change private_bytes)"
echo "working set:             $(change working_set)"
echo "Wine process (Linux):    VmRSS $(change vmrss), RssAnon $(change rssanon), fds $(change fds)"
echo "status hammer:           $(tr -d '\r' <"$dir/hammer.out" | grep . || echo "no totals (the hammer ended early?)")"
[ -s "$dir/hammer.err" ] && sed 's/^/  /' "$dir/hammer.err" | tr -d '\r'
echo "run time:                $(($(date +%s) - begin)) s"
echo
echo "== Routing table after the last cycle (ip route show table all) =="
ip -n "$ns" route show table all
echo
echo "== Compared with before the first cycle (adapter address entries left out) =="
changed=$(diff "$dir/routes-before" "$dir/routes-after" | sed -n 's/^< /-/p; s/^> /+/p' || true)
echo "${changed:-(identical)}"
echo "(expected: only +10.99.0.0/16 via 192.168.50.1 dev eth0, the session's LAN bypass)"
echo
echo "Service output: $dir/service.log; tunnel log: $tunnel_log"
[ "$failed" = 0 ]
