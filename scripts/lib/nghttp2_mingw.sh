#!/usr/bin/env bash
# Builds nghttp2's library (lib/ only, static) for mingw-w64 from Debian's source
# package, once: the result is kept in build/deps/nghttp2-<version>-mingw of the
# checkout (include/, lib/libnghttp2.a) and reused while its stamp matches.
# The upstream version is pinned; Debian's revision may move with security
# updates (the mirror keeps only the newest), and the stamp then rebuilds.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
upstream=1.52.0
deps="$root/build/deps"
prefix="$deps/nghttp2-$upstream-mingw"

# Source entries: the machine's deb822 lists may carry only "Types: deb".
enable_deb_src() {
  local changed=0 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    if grep -qE '^Types:.*\bdeb\b' "$f" && ! grep -qE '^Types:.*\bdeb-src\b' "$f"; then
      sed -i -E 's/^Types:(.*)\bdeb\b(.*)$/Types:\1deb deb-src\2/' "$f"
      changed=1
    fi
  done
  if [ -f /etc/apt/sources.list ] && grep -qE '^deb ' /etc/apt/sources.list &&
     ! grep -qE '^deb-src ' /etc/apt/sources.list; then
    sed -n -E 's/^deb (.*)$/deb-src \1/p' /etc/apt/sources.list >>/etc/apt/sources.list
    changed=1
  fi
  if [ "$changed" = 1 ] || ! apt-cache showsrc nghttp2 >/dev/null 2>&1; then
    apt-get update -qq
  fi
}

debian_version="$(apt-cache showsrc nghttp2 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1 || true)"
if [ -z "$debian_version" ]; then
  enable_deb_src
  debian_version="$(apt-cache showsrc nghttp2 | sed -n 's/^Version: //p' | sort -V | tail -1)"
fi
case "$debian_version" in
  "$upstream"-*) ;;
  *) echo "nghttp2: Debian offers $debian_version, the build pins $upstream" >&2; exit 1 ;;
esac
# mingw-w64 has both clock_gettime and GetTickCount64, and 1.52's time source then
# calls a function it left out; GetTickCount64 alone is what a Windows build uses.
stamp="nghttp2 $debian_version $(x86_64-w64-mingw32-gcc-posix -dumpversion) static lib-only tickcount"
if [ -f "$prefix/lib/libnghttp2.a" ] && [ "$(cat "$prefix/stamp" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi

echo "Building nghttp2 $debian_version for mingw-w64 (static, library only)"
work="$deps/nghttp2-src"
rm -rf "$work" "$prefix"
mkdir -p "$work"
# apt-get source unpacks with Debian's patches applied (its security fixes).
(cd "$work" && apt-get source -qq "nghttp2=$debian_version" >/dev/null 2>&1 && mv "nghttp2-$upstream" src)
cmake -S "$work/src" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
  -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DENABLE_PYTHON_BINDINGS=OFF \
  -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF -DBUILD_TESTING=OFF \
  -DHAVE_CLOCK_GETTIME=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" --target nghttp2_static -j "$(nproc)" >"$work/build.log" 2>&1 ||
  { tail -40 "$work/build.log" >&2; exit 1; }
mkdir -p "$prefix/lib" "$prefix/include/nghttp2"
cp "$(find "$work/build" -name 'libnghttp2*.a' | head -1)" "$prefix/lib/libnghttp2.a"
cp "$work/src/lib/includes/nghttp2/nghttp2.h" "$work/build/lib/includes/nghttp2/nghttp2ver.h" "$prefix/include/nghttp2/"
echo "$stamp" >"$prefix/stamp"
rm -rf "$work"
