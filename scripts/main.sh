#!/usr/bin/env bash
# Command 1: set up, build the Windows programs and run the main job: VPN mode for
# real in the simulated Windows host. NorvaneTunnel is registered in Wine's service
# manager inside a network namespace of its own, with our core and tun2socks
# stand-ins in its "xray" folder, and driven with norvanectl from its install
# folder: a VPN-mode connect, curl in the namespace downloading through the tunnel
# while the status counters rise, a disconnect. The namespace's routing table is
# shown before, during and after. Needs root (network namespaces); touches nothing
# outside the two namespaces it creates.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target NorvaneTunnel norvanectl fake_xray fake_tun2socks fake_wintun \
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
routes() { in_ns ip route show table all | grep -v '^local\|^broadcast\|^multicast\|^fe80\|^ff00'; }

# The installed layout: the service and norvanectl in one folder (the service
# answers only programs from its own folder), the components in its "xray" folder.
install="$dir/prefix/drive_c/Program Files/Norvane"
mkdir -p "$install/xray"
cp $b/service/NorvaneTunnel.exe $b/tools/norvanectl/norvanectl.exe "$install/"
cp $b/testing/fake_xray/bin/xray.exe $b/testing/tun2socks.exe "$install/xray/"
cp $b/testing/fake_wintun/fake_wintun.dll "$install/xray/wintun.dll"
echo geoip >"$install/xray/geoip.dat"; echo geosite >"$install/xray/geosite.dat"
configs="$dir/prefix/drive_c/norvane-demo"
mkdir -p "$configs"
printf 'hello' >"$configs/not-json.json"
# A VLESS client configuration as the app hands it over, with the app's own
# metadata (a panel host and a LAN subnet kept outside the tunnel).
cat >"$configs/vless.json" <<'JSON'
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
# The same with a server name that does not resolve: the service accepts it (it
# cannot know before it asks), norvanectl follows the connect and tells why it failed.
sed 's/vpn\.norvane\.test/nowhere.norvane.test/' "$configs/vless.json" >"$configs/nowhere.json"

ctl() {  # ctl ARGS...: one norvanectl command, its output and exit code
  printf '\n$ norvanectl %s\n' "$*"
  local code=0
  sim run "$dir" wine 'C:\Program Files\Norvane\norvanectl.exe' "$@" 2>&1 | tr -d '\r' || code=$?
  echo "(exit $code)"
}
state() {  # the tunnel's state from norvanectl's JSON status
  sim run "$dir" wine 'C:\Program Files\Norvane\norvanectl.exe' status --json 2>/dev/null | tr -d '\r' |
    sed -n 's/.*"state":"\([a-z]*\)".*/\1/p'
}

echo "== norvanectl drives the NorvaneTunnel service =="
ctl install
ctl status
ctl connect 'C:\norvane-demo\not-json.json'   # starts the service, which refuses the text
ctl ping
ctl connect 'C:\norvane-demo\nowhere.json'  # fails, and says why once the network is as before

echo; echo "== Routing table before (ip route show table all, in the namespace) =="
routes
echo "== Web server, reached directly: =="
in_ns curl -sS http://203.0.113.10/whoami; echo

ctl connect 'C:\norvane-demo\vless.json'
for _ in $(seq 60); do
  now=$(state)
  echo "  state: $now"
  case $now in
    connected) break ;;
    disconnected) echo "The connect failed; the tunnel log follows." >&2
                  tr -d '\r' <"$dir/prefix/drive_c/ProgramData/Norvane/logs/tunnel.log" >&2; exit 1 ;;
  esac
done
[ "$now" = connected ] || { echo "The tunnel did not come up." >&2; exit 1; }

echo; echo "== Routing table during the session =="
routes
echo "== curl in the namespace downloads 40 MB from the web server through the tunnel =="
# A status line a second, from before the download starts until after it ended.
printf '\n$ norvanectl status --watch --count 14\n'
sim run "$dir" wine 'C:\Program Files\Norvane\norvanectl.exe' status --watch --count 14 2>&1 |
  sed -u 's/\r$//' | tee "$dir/watch.log" &
watch=$!
for _ in $(seq 150); do [ -s "$dir/watch.log" ] && break; sleep 0.2; done
in_ns curl -sS -o /dev/null --limit-rate 4M -w '  curl: %{size_download} bytes in %{time_total} s\n' \
  http://203.0.113.10/bytes/40000000
wait "$watch" || true
sleep 1.5   # the counters are read once a second
ctl status
echo "== What the web server saw (client address and request): the VPN server's address =="
cat "$dir/web-clients.log"

ctl disconnect
ctl status
echo; echo "== Routing table after (the LAN bypass route stays, as on Windows) =="
routes
echo "== Web server, reached directly again: =="
in_ns curl -sS http://203.0.113.10/whoami; echo
ctl uninstall

echo "== Tunnel log (C:\\ProgramData\\Norvane\\logs\\tunnel.log) =="
tr -d '\r' <"$dir/prefix/drive_c/ProgramData/Norvane/logs/tunnel.log"
