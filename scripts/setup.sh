#!/usr/bin/env bash
# Installs what the build and the tests need, with apt-get, only when missing.
# Usage: scripts/setup.sh [EXTRA_PACKAGE...]   (extras for scripts run by hand)
set -euo pipefail
packages=(
  cmake ninja-build python3 iproute2
  clang lld libclang-rt-14-dev        # native sanitizer builds, libFuzzer, the clang Windows build
  googletest libbenchmark-dev         # GoogleTest sources, built by each toolchain
  g++-mingw-w64-x86-64-posix          # the Windows cross compiler (posix threads)
  wine wine64                         # runs the Windows binaries and their tests
  iptables microsocks openssl curl    # the simulated host's data path, server, TLS test server, client
  xvfb                                # X server for Wine tests with top-level windows
  rapidjson-dev                       # reads configurations by their structure (header-only)
  libnghttp2-dev pkgconf dpkg-dev     # HTTP/2 for the core's statistics channel (native; the mingw build's source)
  python3-grpcio v2ray                # real gRPC servers and a real core of the family, for end-to-end tests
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
# nghttp2 for mingw-w64 has no Debian package: built once from Debian's source.
"$(dirname "$0")/lib/nghttp2_mingw.sh"
