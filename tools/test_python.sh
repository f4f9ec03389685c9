#!/usr/bin/env bash
# The Python package's tests. Installs python/ with pip into the prefix of an
# installed cpu package (so that the package finds libtesk as an installed one
# does: beside itself, without TESK_LIBRARY) and runs its pytest suite there with
# the interpreter that has Debian's numpy, torch and pytest; then, given a cuda
# build tree, runs the suite against that library too (its device tests skip
# without a GPU).
# Usage: test_python.sh <cpu install prefix> [<cuda build dir>]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=$1
cuda_build=${2:-}
python=/usr/bin/python3  # Debian's python3-torch, python3-numpy and python3-pytest live here

"$python" -m pip install --quiet --disable-pip-version-check --root-user-action=ignore --no-deps --prefix "$prefix" \
  "$root/python"
rm -rf "$root/python/build" "$root/python/tesk.egg-info"
# Where pip put it (Debian's scheme adds local/ and dist-packages).
site=$(dirname "$(dirname "$(find "$prefix" -path '*/tesk/__init__.py' -print -quit)")")

# Installed beside the library, the package finds it without being told.
found=$(env -u TESK_LIBRARY PYTHONPATH="$site" "$python" -c "import tesk; print(tesk.library().path)")
[ "$found" = "$prefix/lib/libtesk.so.0" ] || { echo "test_python: the installed package loads $found"; exit 1; }

run_tests() {  # label, environment...
  local label=$1
  shift
  echo "-- python tests: $label"
  (cd "$root" && env "$@" PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 "$python" -m pytest -q -p no:cacheprovider \
     python/tests)
}
run_tests "installed cpu package" -u TESK_LIBRARY
if [ -n "$cuda_build" ]; then
  run_tests "cuda build tree" TESK_LIBRARY="$root/$cuda_build/lib/libtesk.so.0"
fi
