#!/usr/bin/env bash
# simhost.sh up|down|run|test|shell DIR [...]: the simulated Windows host.
#
#   up DIR WINE [no-tun]
#                    new network namespace (unique name) with loopback, a physical
#                    interface eth0 192.168.50.2/24 whose peer 192.168.50.1 sits in a
#                    second namespace of ours and is the default gateway (metric 25),
#                    a persistent TUN device "Norvane", the Linux-side helper for our
#                    netsh/route/ipconfig stand-ins, and a Wine prefix whose every
#                    process (wineserver included) runs inside the namespace.
#                    "no-tun" leaves the TUN device out (for tests that want the
#                    adapter to appear later, through "sim ip tuntap add ..." or
#                    when a tun2socks stand-in attaches).
#                    The gateway namespace also holds, on addresses reached only
#                    through the gateway: a SOCKS5 server (microsocks) standing in
#                    for the VPN server at 198.51.100.1:443, whose own connections
#                    leave from 198.51.100.1; a web server at 203.0.113.10:80 that
#                    records each client's address (testing/webserver/web_server.py);
#                    a VLESS server over plain TCP (Debian's v2ray, a real core)
#                    at 198.51.100.1:8443 for the real-core tests, whose own
#                    connections also leave from 198.51.100.1 (client id in
#                    vless_server.json); and a second gateway address
#                    192.168.50.254 that a default route can be moved to. Every other destination is unreachable
#                    there and is answered at once with an ICMP error.
#                    IPv6 as a dual-stack network has it: eth0 also has
#                    2001:db8:50::2/64 and an IPv6 default route via the router's
#                    link-local fe80::1 (metric 256); the web server also listens
#                    on [2001:db8:203::10]:80 and a second SOCKS5 server stands in
#                    for an IPv6 VPN server at [2001:db8:5100::1]:443. The server's
#                    own IPv6 connections leave from 2001:db8:5100::1.
#                    Names resolve from the namespace's own hosts file
#                    (/etc/netns/NAME/hosts): vpn.norvane.test is the server,
#                    blocked.norvane.test answers 0.0.0.0 (as DNS filters do),
#                    web.norvane.test is the web server (both families),
#                    panel.norvane.app (the default panel host) an address that
#                    nothing answers; the only DNS server is loopback, where
#                    nothing listens, so other names fail at once.
#   down DIR         ends all of it; safe to repeat and after a failed run.
#   run DIR WINE PROGRAM [ARGS...]
#                    runs a Windows program in the simulated host, exit code kept.
#   test DIR WINE PROGRAM [ARGS...]
#                    the same for ctest: the output goes through a file and is
#                    shown when the program has ended, so that a Wine process left
#                    behind holding its output cannot keep ctest waiting (as in
#                    testing/wine/run.sh).
#   shell DIR        a root shell inside the namespace with the prefix's environment
#                    ("wine cmd" there gives a Windows prompt with our stand-ins).
#
# Needs root. Nothing here touches the machine's own interfaces or routing table:
# every `ip` change is made inside the two namespaces this script creates.
set -u
action=${1:-}; dir=${2:-}
[ -n "$action" ] && [ -n "$dir" ] || { echo "usage: simhost.sh up|down|run|test|shell DIR ..." >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
state=$dir/state
port=47800
gateway=192.168.50.1
gateway2=192.168.50.254
server=198.51.100.1
web=203.0.113.10
host6=2001:db8:50::2
gateway6=fe80::1
server6=2001:db8:5100::1
web6=2001:db8:203::10
metric=25

wine_env() {
  export WINEPREFIX=$dir/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=" DISPLAY=
  # Our stand-ins come before Wine's own netsh/route/ipconfig on the PATH cmd.exe searches.
  export WINEPATH="Z:${dir//\//\\}\\bin"
  export NORVANE_SIMHOST_PORT=$port
}

down() {
  [ -f "$state" ] || return 0
  # shellcheck disable=SC1090
  . "$state"
  if [ -n "${ns:-}" ] && ip netns list | grep -qw "$ns"; then
    (wine_env; ip netns exec "$ns" wineserver -k 2>/dev/null || true)
    # Whatever still runs in the namespace (helper, Wine leftovers) is ours.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  fi
  [ -n "${ns:-}" ] && rm -rf "/etc/netns/$ns"
  if [ -n "${gwns:-}" ] && ip netns list | grep -qw "$gwns"; then
    for pid in $(ip netns pids "$gwns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$gwns" 2>/dev/null || true
  fi
  rm -f "$state"
}

case $action in
  up)
    wine=${3:?usage: simhost.sh up DIR WINE}
    [ "$(id -u)" = 0 ] || { echo "simhost: needs root (network namespaces)" >&2; exit 1; }
    down
    mkdir -p "$dir"
    id=$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
    ns=nvsim-$id; gwns=nvsim-$id-gw
    printf 'ns=%s\ngwns=%s\nport=%s\n' "$ns" "$gwns" "$port" >"$state"
    set -e
    # Name resolution of the namespace (ip netns exec puts these over /etc): the
    # test names below, and no DNS server outside the namespaces.
    mkdir -p "/etc/netns/$ns"
    printf '%s\n' "127.0.0.1 localhost" "$server vpn.norvane.test" "0.0.0.0 blocked.norvane.test" \
      "203.0.113.20 panel.norvane.app" "$web web.norvane.test" "$web6 web.norvane.test" >"/etc/netns/$ns/hosts"
    echo "nameserver 127.0.0.1" >"/etc/netns/$ns/resolv.conf"
    ip netns add "$ns"; ip netns add "$gwns"
    ip -n "$ns" link set lo up; ip -n "$gwns" link set lo up
    ip link add eth0 netns "$ns" type veth peer name gw0 netns "$gwns"
    ip -n "$ns" addr add 192.168.50.2/24 dev eth0; ip -n "$ns" link set eth0 up
    ip -n "$ns" addr add "$host6/64" dev eth0 nodad
    ip -n "$gwns" addr add "$gateway/24" dev gw0; ip -n "$gwns" addr add "$gateway2/24" dev gw0
    ip -n "$gwns" addr add "$gateway6/64" dev gw0 nodad; ip -n "$gwns" addr add 2001:db8:50::1/64 dev gw0 nodad
    ip -n "$gwns" link set gw0 up
    # The far side: the server and the web server live on the gateway's loopback;
    # anything else is refused with an ICMP error, so nothing waits for a time-out.
    ip -n "$gwns" addr add "$server/32" dev lo; ip -n "$gwns" addr add "$web/32" dev lo
    ip -n "$gwns" addr add "$server6/128" dev lo; ip -n "$gwns" addr add "$web6/128" dev lo
    ip netns exec "$gwns" sysctl -qw net.ipv4.ip_forward=1
    ip netns exec "$gwns" sysctl -qw net.ipv6.conf.all.forwarding=1
    ip -n "$gwns" route add unreachable default
    ip -n "$gwns" -6 route add unreachable default
    # The server's IPv6 connections leave from its own address (microsocks binds
    # only connections of the family of its -b address).
    ip netns exec "$gwns" ip6tables -w -t nat -A POSTROUTING -o lo -d "$web6" -j SNAT --to-source "$server6"
    ip netns exec "$gwns" microsocks -i "$server" -p 443 -b "$server" </dev/null >"$dir/server.log" 2>&1 &
    ip netns exec "$gwns" microsocks -i "$server6" -p 443 -b "$server" </dev/null >"$dir/server6.log" 2>&1 &
    ip netns exec "$gwns" v2ray -config "$here/vless_server.json" </dev/null >"$dir/vless.log" 2>&1 &
    ip netns exec "$gwns" python3 "$here/../webserver/web_server.py" --http "$web:80" --http "[$web6]:80" \
      --record "$dir/web-clients.log" </dev/null >"$dir/web.log" 2>&1 &
    # The helper adds the default route and the TUN device (its reset restores both),
    # and runs the real core (and its client) for our adapter that stands in for xray.exe.
    runnable="$(command -v v2ray):$(command -v v2ctl)"
    NORVANE_SIMHOST_DIR=$dir NORVANE_SIMHOST_RUNNABLE=$runnable NORVANE_SIMHOST_GATEWAY6=$gateway6 \
      ip netns exec "$ns" python3 "$here/helper.py" "$port" "$gateway" "$metric" "${4:-tun}" \
      </dev/null >"$dir/helper.log" 2>&1 &
    for _ in $(seq 50); do grep -q ready "$dir/helper.log" 2>/dev/null && break; sleep 0.1; done
    grep -q ready "$dir/helper.log" || { echo "simhost: helper did not start" >&2; cat "$dir/helper.log" >&2; exit 1; }
    for _ in $(seq 50); do grep -q ready "$dir/web.log" 2>/dev/null && break; sleep 0.1; done
    grep -q ready "$dir/web.log" || { echo "simhost: web server did not start" >&2; cat "$dir/web.log" >&2; exit 1; }
    for _ in $(seq 50); do ip netns exec "$gwns" ss -ltn | grep -q "$server:443" && break; sleep 0.1; done
    ip netns exec "$gwns" ss -ltn | grep -q "$server:443" || { echo "simhost: SOCKS server did not start" >&2; cat "$dir/server.log" >&2; exit 1; }
    for _ in $(seq 50); do ip netns exec "$gwns" ss -ltn | grep -q "$server:8443" && break; sleep 0.1; done
    ip netns exec "$gwns" ss -ltn | grep -q "$server:8443" || { echo "simhost: VLESS server did not start" >&2; cat "$dir/vless.log" >&2; exit 1; }
    for _ in $(seq 50); do ip netns exec "$gwns" ss -ltn | grep -q "\[$server6\]:443" && break; sleep 0.1; done
    wine_env
    rm -rf "$WINEPREFIX"; mkdir -p "$WINEPREFIX"
    ip netns exec "$ns" "$wine" wineboot -i </dev/null >/dev/null 2>&1
    # Services get the system environment of the registry as it was when the
    # service manager started, not ours: the helper's port and our stand-ins first
    # on the PATH go there before the manager starts for good.
    envkey='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
    ip netns exec "$ns" "$wine" reg add "$envkey" /v NORVANE_SIMHOST_PORT /t REG_SZ /d "$port" /f >/dev/null 2>&1
    ip netns exec "$ns" "$wine" reg add "$envkey" /v PATH /t REG_EXPAND_SZ /f \
      /d "$WINEPATH;%SystemRoot%\system32;%SystemRoot%;%SystemRoot%\system32\wbem;%SystemRoot%\system32\WindowsPowershell\v1.0" \
      >/dev/null 2>&1
    ip netns exec "$ns" wineserver -w
    # One server for the whole run, started inside the namespace, output detached.
    ip netns exec "$ns" wineserver -p </dev/null >/dev/null 2>&1
    ip netns exec "$ns" "$wine" wineboot </dev/null >/dev/null 2>&1
    echo "simhost: up in namespace $ns" ;;
  down)
    down ;;
  run)
    wine=${3:?}; shift 3
    . "$state"
    wine_env
    exec ip netns exec "$ns" "$wine" "$@" ;;
  test)
    wine=${3:?}; shift 3
    . "$state"
    wine_env
    . "$here/../wine/watched.sh"
    out=$(mktemp)
    trap 'rm -f "$out"' EXIT
    watched "$out" ip netns exec "$ns" "$wine" winedbg -- ip netns exec "$ns" "$wine" "$@"
    exit $? ;;
  shell)
    . "$state"
    wine_env
    echo "simhost: namespace $ns; try: wine cmd /c route ADD 10.9.0.0 MASK 255.255.0.0 $gateway METRIC 1" >&2
    exec ip netns exec "$ns" "${SHELL:-bash}" ;;
  *) echo "usage: simhost.sh up|down|run|test|shell DIR ..." >&2; exit 2 ;;
esac
