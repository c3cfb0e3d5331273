#!/usr/bin/env bash
# Optimised build with the benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERVIK_BENCH=ON -DTERVIK_TESTS=OFF >/dev/null
cmake --build build/release -j "${TERVIK_JOBS:-$(nproc)}" "$@"
