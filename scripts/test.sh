#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (debug, AddressSanitizer + UndefinedBehaviorSanitizer,
# warnings as errors), runs every test through CTest, then runs each fuzz target briefly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=${TERVIK_JOBS:-$(nproc)}
# Let ccache share results between clones in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

fuzz=ON
if [[ ${TERVIK_SKIP_FUZZ:-0} == 1 ]]; then fuzz=OFF; fi
# -g1 (line tables) keeps sanitizer stack traces readable at a fraction of full debug info's compile and link time.
# The fuzz targets are programs of this same build (the libraries carry libFuzzer's coverage callbacks), so the
# libraries are compiled once for the tests and the fuzz runs.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DTERVIK_SANITIZE=ON \
  -DTERVIK_WERROR=ON -DTERVIK_FUZZ=$fuzz
cmake --build build/test -j "$jobs"
# The longest tests spend most of their time waiting on the product's own timers (probe rounds, renewals) with the
# cores idle: two more tests than cores keep the cores busy meanwhile.
test_jobs=${TERVIK_TEST_JOBS:-$((jobs + 2))}
ctest --test-dir build/test -j "$test_jobs" --output-on-failure --timeout 600

if [[ $fuzz == ON ]]; then
  bash scripts/fuzz.sh "${TERVIK_FUZZ_SECONDS:-10}"
fi
