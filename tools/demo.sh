#!/usr/bin/env bash
# Runs the demo: installs what the build needs, builds the cpu backend in
# build/cpu and runs build/cpu/examples/tesk-demo with the given arguments
# (tools/demo.sh --help lists them). Set-up and build messages go to standard
# error, so that "tools/demo.sh --output -" writes only FASTQ to standard output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/tools/setup.sh" >&2

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
                                          -DCMAKE_CUDA_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/cpu "${launcher[@]}" -DTESK_BACKEND=cpu >/dev/null
cmake --build build/cpu --target tesk-demo -j "$(nproc)" >&2
exec build/cpu/examples/tesk-demo "$@"
