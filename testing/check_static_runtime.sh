#!/usr/bin/env bash
# check_static_runtime.sh OBJDUMP FILE...: fails when a file imports a mingw runtime DLL.
set -u
objdump=$1; shift
status=0
for f in "$@"; do
  bad=$("$objdump" -p "$f" | awk '/DLL Name:/ {print $3}' | grep -iE '^(libstdc\+\+|libgcc|libwinpthread)' || true)
  if [ -n "$bad" ]; then echo "$f imports: $bad"; status=1; fi
done
exit $status
