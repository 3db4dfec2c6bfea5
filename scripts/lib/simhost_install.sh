# shellcheck shell=bash
# Sourced by the scripts that run NorvaneTunnel in console mode in a simulated
# host of their own (measure_vpn.sh, soak_vpn.sh); run from the checkout's top.

# simhost_up DIR BUILD WINE: our netsh/route/ipconfig stand-ins first on the
# host's PATH, then the host itself.
simhost_up() {
  mkdir -p "$1/bin"; cp "$2"/simhost/bin/*.exe "$1/bin/"
  testing/simhost/simhost.sh up "$1" "$3" >/dev/null
}

# simhost_install INSTALL BUILD [PROGRAM...]: NorvaneTunnel, the pipe client and
# the PROGRAMs into INSTALL (a folder of the host's prefix), our core, tun2socks
# and Wintun stand-ins with the data files into its "xray" folder.
simhost_install() {
  local install=$1 b=$2
  shift 2
  mkdir -p "$install/xray"
  cp "$b/service/NorvaneTunnel.exe" "$b/testing/norvane_pipe_client.exe" "$@" "$install/"
  cp "$b/testing/fake_xray/bin/xray.exe" "$b/testing/tun2socks.exe" "$install/xray/"
  cp "$b/testing/fake_wintun/fake_wintun.dll" "$install/xray/wintun.dll"
  echo geoip >"$install/xray/geoip.dat"; echo geosite >"$install/xray/geosite.dat"
}

# simhost_start_request INSTALL [META]: INSTALL/config.json, a session that sends
# everything through the VPN server vpn.norvane.test (with META as the app's
# "norvaneMeta" when given), and INSTALL/start.bin, the pipe request that starts
# VPN mode with it.
simhost_start_request() {
  local install=$1 meta=${2:-}
  {
    echo '{'
    [ -z "$meta" ] || printf '  "norvaneMeta": %s,\n' "$meta"
    cat <<'JSON'
  "inbounds": [{"tag": "socks-in", "port": 10808, "listen": "127.0.0.1", "protocol": "socks", "settings": {"udp": true}}],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{"address": "vpn.norvane.test", "port": 443,
     "users": [{"id": "27848739-7e62-4138-9fd3-098a63964b6b", "encryption": "none"}]}]}},
    {"tag": "direct", "protocol": "freedom"}
  ]
}
JSON
  } >"$install/config.json"
  printf '0\n' | cat - "$install/config.json" >"$install/start.bin"
}
