#!/usr/bin/env bash
# Command 1: set up, build the Windows programs and run the main job under Wine:
# NorvaneTunnel serving its named pipe, driven by a client from its install folder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target NorvaneTunnel norvane_pipe_client
prefix=$PWD/build/windows/demo-prefix
run() { testing/wine/run.sh "$prefix" wine "$@"; }
trap 'testing/wine/prefix.sh stop "$prefix" wine' EXIT
echo "== Creating a private Wine prefix for the demo =="
testing/wine/prefix.sh create "$prefix" wine

# The service serves only callers from its own folder, so both programs go there.
install="$prefix/drive_c/Program Files/Norvane"
mkdir -p "$install"
cp build/windows/service/NorvaneTunnel.exe build/windows/testing/norvane_pipe_client.exe "$install/"
service='C:\Program Files\Norvane\NorvaneTunnel.exe'
client='C:\Program Files\Norvane\norvane_pipe_client.exe'

echo "== NorvaneTunnel --console (Enter stops it) =="
fifo=$(mktemp -u); mkfifo "$fifo"
run "$service" --console <"$fifo" &
server=$!
exec 3>"$fifo"

ask() {  # ask LABEL COMMAND [PAYLOAD]
  local label=$1; shift
  printf '%-34s -> ' "$label"
  run "$client" "$@" || echo "(no reply)"
}
ask "ping (1)" 1
ask "status (4)" 4
ask "start (2), empty payload" 2
ask "start (2), proxy mode, not JSON" 2 "$(printf '1\nhello')"
ask "start (2), VPN mode" 2 "$(printf '0\n{"outbounds":[]}')"
ask "stop (3)" 3
ask "command 9" 9
ask "status (4)" 4

echo >&3; exec 3>&-
wait "$server" || true
rm -f "$fifo"
echo "== Tunnel log (C:\\ProgramData\\Norvane\\logs\\tunnel.log) =="
cat "$prefix/drive_c/ProgramData/Norvane/logs/tunnel.log"
