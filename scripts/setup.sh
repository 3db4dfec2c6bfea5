#!/usr/bin/env bash
# Installs what the build and the tests need, with apt-get, only when missing.
# Usage: scripts/setup.sh [EXTRA_PACKAGE...]   (extras for scripts run by hand)
set -euo pipefail
packages=(
  cmake ninja-build python3 iproute2
  clang libclang-rt-14-dev            # native sanitizer builds and libFuzzer
  googletest libbenchmark-dev         # GoogleTest sources, built by each toolchain
  g++-mingw-w64-x86-64-posix          # the Windows cross compiler (posix threads)
  wine wine64                         # runs the Windows binaries and their tests
  iptables microsocks openssl curl    # the simulated host's data path, server, TLS test server, client
  xvfb                                # X server for Wine tests with top-level windows
  v2ray                               # a real core for the VPN-mode rewrite's test
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
