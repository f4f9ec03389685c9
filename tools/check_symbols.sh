#!/usr/bin/env bash
# Checks that a libtesk.so exports exactly the symbols of the expected list:
# the plain-named launchers and kernel entries, nothing of the CPU layer or of
# the CUDA runtime, no mangled names.
set -euo pipefail
library=$1
expected_list=$2
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | sed 's/@.*//' | grep -v '^$' | sort -u)
expected=$(grep -E '^[A-Za-z_]' "$expected_list" | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols of $library differ from $expected_list:"
  diff <(echo "$expected") <(echo "$actual") | sed -n 's/^</  missing: /p; s/^>/  unexpected: /p'
  exit 1
fi
echo "$(echo "$actual" | wc -l) exported symbols match $expected_list"
