#!/usr/bin/env bash
# measure_plugin_ui.sh: how long a "getVpnTunnelState" call blocks the plugin's
# platform thread with the tunnel service installed and answering, under Wine in
# a private prefix and an X server of its own. The figure is the Dart-side round
# trip less that of a call that does no work; testing/pipe_bench/run.sh gives the
# pipe round trip to set it beside.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset windows >/dev/null
cmake --build --preset windows --target tandril_plugin_service_win_tests flutter_desktop_launch
prefix=$PWD/build/windows/figures-prefix
trap 'testing/wine/prefix.sh stop "$prefix" wine' EXIT
testing/wine/prefix.sh create "$prefix" wine
testing/flutter/xvfb_run.sh "$prefix" wine build/windows/testing/flutter/flutter_desktop_launch.exe \
  build/windows/plugin/service_app/tandril_plugin_service_win_tests.exe \
  --gtest_also_run_disabled_tests --gtest_filter='*Figures*' | grep -v '^\[Tandril\]'
