#!/usr/bin/env bash
# Command 1: set up, build the Windows programs and run the main job under Wine:
# NorvaneTunnel registered as a service and driven with norvanectl from its
# install folder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target NorvaneTunnel norvanectl fake_wintun
prefix=$PWD/build/windows/demo-prefix
run() { testing/wine/run.sh "$prefix" wine "$@"; }
trap 'testing/wine/prefix.sh stop "$prefix" wine' EXIT
echo "== Creating a private Wine prefix for the demo =="
testing/wine/prefix.sh create "$prefix" wine

# --- The service conversation, through norvanectl -------------------------
# The service serves only callers from its own folder, so both programs go there
# (with our wintun.dll stand-in for the adapter it holds).
install="$prefix/drive_c/Program Files/Norvane"
mkdir -p "$install/xray"
cp build/windows/service/NorvaneTunnel.exe build/windows/tools/norvanectl/norvanectl.exe "$install/"
cp build/windows/testing/fake_wintun/fake_wintun.dll "$install/xray/wintun.dll"
configs="$prefix/drive_c/norvane-demo"
mkdir -p "$configs"
: >"$configs/empty.json"
printf 'hello' >"$configs/not-json.json"
printf '{"outbounds":[]}' >"$configs/vpn.json"

ctl() {  # ctl ARGS...: one norvanectl command, its output and exit code
  printf '\n$ norvanectl %s\n' "$*"
  local code=0
  run 'C:\Program Files\Norvane\norvanectl.exe' "$@" || code=$?
  echo "(exit $code)"
}
echo "== norvanectl drives the NorvaneTunnel service =="
ctl install
ctl ping
ctl status
ctl connect 'C:\norvane-demo\empty.json'
ctl connect 'C:\norvane-demo\not-json.json'
ctl connect 'C:\norvane-demo\vpn.json'
ctl status --json
ctl disconnect
ctl status
ctl uninstall
# ---------------------------------------------------------------------------

echo "== Tunnel log (C:\\ProgramData\\Norvane\\logs\\tunnel.log) =="
cat "$prefix/drive_c/ProgramData/Norvane/logs/tunnel.log"
