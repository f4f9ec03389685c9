#!/usr/bin/env bash
# Installs a configured build tree into a prefix and builds tests/install, a
# consumer project outside the tree, against it with find_package(tesk). Checks
# the installed library's SONAME links, its exported symbols and, on the cpu
# backend, that it finds libsimt by its own RUNPATH; then runs the consumer's
# programs on the cpu backend (the cuda backend only links them: no device here).
# Usage: check_install.sh <build dir> <prefix>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
prefix=$2
backend=$(sed -n 's/^TESK_BACKEND:STRING=//p' "$build/CMakeCache.txt")

rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
library="$prefix/lib/libtesk.so"
[ "$(readlink "$library")" = libtesk.so.0 ] && [ -f "$prefix/lib/libtesk.so.0" ] || {
  echo "check_install: $library is not a link to libtesk.so.0"
  exit 1
}
readelf -d "$library" | grep -q 'SONAME.*\[libtesk\.so\.0\]' || { echo "check_install: SONAME of $library"; exit 1; }
"$root/tools/check_symbols.sh" "$library" "$root/tools/exported_symbols.txt"
if [ "$backend" = cpu ]; then
  readelf -d "$library" | grep -q 'RUNPATH.*\[\$ORIGIN\]' || { echo "check_install: $library has no RUNPATH \$ORIGIN"; exit 1; }
  ldd "$library" | grep -q "libsimt.so.0 => $prefix/lib/libsimt.so.0" || {
    echo "check_install: $library does not find $prefix/lib/libsimt.so.0"
    exit 1
  }
fi

consumer="$prefix-consumer"
rm -rf "$consumer"
cmake -S "$root/tests/install" -B "$consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$consumer" -j "$(nproc)" >/dev/null
if [ "$backend" = cpu ]; then
  "$consumer/host_api_c"
  "$consumer/decode_chunks"
fi
echo "check_install: $backend package at $prefix builds its consumer"
