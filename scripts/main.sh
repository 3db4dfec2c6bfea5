#!/usr/bin/env bash
# Command 1: set up, build the Windows programs and run the main job: VPN mode for
# real in the simulated Windows host. NorvaneTunnel runs in console mode inside a
# network namespace of its own, with our core and tun2socks stand-ins in its
# "xray" folder; a client in its folder starts a VPN session over the pipe, curl
# in the namespace downloads through the tunnel while the status counters rise,
# and the session is stopped. The namespace's routing table is shown before,
# during and after. Needs root (network namespaces); touches nothing outside the
# two namespaces it creates.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target NorvaneTunnel norvane_pipe_client fake_xray fake_tun2socks fake_wintun \
  simhost_netsh simhost_route simhost_ipconfig
b=build/windows
dir=$PWD/$b/demo-simhost
sim() { testing/simhost/simhost.sh "$@"; }
trap 'sim down "$dir"' EXIT
# Our netsh/route/ipconfig stand-ins, first on the simulated host's PATH.
mkdir -p "$dir/bin"; cp $b/simhost/bin/*.exe "$dir/bin/"
echo "== Simulated Windows host: a network namespace, its gateway, the VPN server 198.51.100.1:443 and a web server at 203.0.113.10 =="
sim up "$dir" "$(command -v wine)"
# shellcheck disable=SC1091
. "$dir/state"
in_ns() { ip netns exec "$ns" "$@"; }

# The installed layout: the service and a client in one folder (the service serves
# only callers from its own folder), the components in its "xray" folder.
install="$dir/prefix/drive_c/Program Files/Norvane"
mkdir -p "$install/xray"
cp $b/service/NorvaneTunnel.exe $b/testing/norvane_pipe_client.exe "$install/"
cp $b/testing/fake_xray/bin/xray.exe $b/testing/tun2socks.exe $b/testing/fake_wintun/fake_wintun.dll "$install/xray/"
mv "$install/xray/fake_wintun.dll" "$install/xray/wintun.dll"
echo geoip >"$install/xray/geoip.dat"; echo geosite >"$install/xray/geosite.dat"
service='C:\Program Files\Norvane\NorvaneTunnel.exe'
client='C:\Program Files\Norvane\norvane_pipe_client.exe'

# A VLESS client configuration as the app hands it over, with the app's own
# metadata (a panel host and a LAN subnet kept outside the tunnel).
cat >"$install/config.json" <<'JSON'
{
  "norvaneMeta": {"panelHost": "203.0.113.20", "bypassSubnets": ["10.99.0.0/16"]},
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"tag": "socks-in", "port": 10808, "listen": "127.0.0.1", "protocol": "socks",
     "settings": {"auth": "noauth", "udp": true}, "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}}
  ],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "vpn.norvane.test", "port": 443,
       "users": [{"id": "27848739-7e62-4138-9fd3-098a63964b6b", "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
     "streamSettings": {"network": "tcp", "security": "reality",
       "realitySettings": {"serverName": "www.example.com", "fingerprint": "chrome",
                           "publicKey": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", "shortId": "6ba85179e30d4fc2"}}},
    {"tag": "direct", "protocol": "freedom"},
    {"tag": "block", "protocol": "blackhole"}
  ]
}
JSON
printf '0\n' | cat - "$install/config.json" >"$install/start-vpn.bin"   # mode byte "0": VPN mode

echo "== NorvaneTunnel --console =="
fifo=$(mktemp -u); mkfifo "$fifo"
sim run "$dir" wine "$service" --console <"$fifo" >"$dir/service-console.log" 2>&1 &
server=$!
exec 3>"$fifo"
ask() {  # ask LABEL COMMAND [ARGS...]
  local label=$1; shift
  printf '%-30s -> %s\n' "$label" "$(sim run "$dir" wine "$client" "$@" 2>/dev/null | tr -d '\r' || echo '(no reply)')"
}
for _ in $(seq 100); do [ "$(sim run "$dir" wine "$client" 1 2>/dev/null | tr -d '\r')" = OK ] && break; sleep 0.2; done
ask "ping (1)" 1
ask "status (4)" 4
ask "start (2), not JSON" 2 "$(printf '0\nhello')"

echo "== Routing table before (ip route show table all, in the namespace) =="
in_ns ip route show table all | grep -v '^local\|^broadcast\|^multicast\|^fe80\|^ff00'
echo "== Web server, reached directly: =="
in_ns curl -sS http://203.0.113.10/whoami; echo

ask "start (2), VPN mode" 2 --file 'C:\Program Files\Norvane\start-vpn.bin'
for _ in $(seq 120); do
  line=$(sim run "$dir" wine "$client" 4 2>/dev/null | tr -d '\r')
  echo "  status: $line"
  case $line in
    *tunnel=1*) break ;;
    *running=0*) echo "The connect failed; the tunnel log follows." >&2
                 tr -d '\r' <"$dir/prefix/drive_c/ProgramData/Norvane/logs/tunnel.log" >&2; exit 1 ;;
  esac
  sleep 1
done

echo "== Routing table during the session =="
in_ns ip route show table all | grep -v '^local\|^broadcast\|^multicast\|^fe80\|^ff00'
echo "== curl in the namespace downloads 40 MB from the web server through the tunnel =="
in_ns curl -sS -o /dev/null --limit-rate 8M -w '  curl: %{size_download} bytes in %{time_total} s\n' \
  http://203.0.113.10/bytes/40000000 &
download=$!
while kill -0 "$download" 2>/dev/null; do
  echo "  status: $(sim run "$dir" wine "$client" 4 2>/dev/null | tr -d '\r')"
  sleep 1
done
wait "$download"
sleep 1.5   # the counters are read once a second
ask "status (4)" 4
echo "== What the web server saw (client address and request): the VPN server's address =="
cat "$dir/web-clients.log"

ask "stop (3)" 3
ask "status (4)" 4
echo "== Routing table after (the LAN bypass route stays, as on Windows) =="
in_ns ip route show table all | grep -v '^local\|^broadcast\|^multicast\|^fe80\|^ff00'
echo "== Web server, reached directly again: =="
in_ns curl -sS http://203.0.113.10/whoami; echo

echo >&3; exec 3>&-
wait "$server" || true
rm -f "$fifo"
echo "== The service's console (its standard error lines) =="
tr -d '\r' <"$dir/service-console.log"
echo "== Tunnel log (C:\\ProgramData\\Norvane\\logs\\tunnel.log) =="
tr -d '\r' <"$dir/prefix/drive_c/ProgramData/Norvane/logs/tunnel.log"
