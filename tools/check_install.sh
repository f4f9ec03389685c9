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
fail() { echo "check_install: $*"; exit 1; }
# lib<name>.so -> lib<name>.so.0 (the SONAME) -> the versioned file.
expect_soname() {
  local link="$prefix/lib/lib$1.so"
  [ "$(readlink "$link")" = "lib$1.so.0" ] && [ -f "$prefix/lib/lib$1.so.0" ] || fail "$link is not a link to lib$1.so.0"
  readelf -d "$link" | grep -q "SONAME.*\[lib$1\.so\.0\]" || fail "$link has no SONAME lib$1.so.0"
}
library="$prefix/lib/libtesk.so"
expect_soname tesk
"$root/tools/check_symbols.sh" "$library" "$root/tools/exported_symbols.txt"
if [ "$backend" = cpu ]; then
  expect_soname simt
  readelf -d "$library" | grep -q 'RUNPATH.*\[\$ORIGIN\]' || fail "$library has no RUNPATH \$ORIGIN"
  ldd "$library" | grep -q "libsimt.so.0 => $prefix/lib/libsimt.so.0" || fail "$library does not find its libsimt"
fi

consumer="$prefix-consumer"
rm -rf "$consumer"
cmake -S "$root/tests/install" -B "$consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$consumer" -j 2 >/dev/null
if [ "$backend" = cpu ]; then
  "$consumer/host_api_c"
  "$consumer/decode_chunks"
fi
echo "check_install: $backend package at $prefix builds its consumer"
