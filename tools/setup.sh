#!/usr/bin/env bash
# Installs what building and testing libtesk needs, idempotently: Debian packages
# with apt-get (only when one is missing) and pinned PyPI packages into the
# project-local prefix .deps/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(cmake g++ make libboost-context-dev libgtest-dev libbenchmark-dev ccache)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
mkdir -p "$root/.deps"
