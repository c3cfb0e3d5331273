#!/usr/bin/env bash
# Builds the libFuzzer targets (g++ with coverage, ASan + UBSan) and runs each for the given seconds,
# starting from its seed corpus <folder>/fuzz_corpus/<target>/ when there is one.
# The targets are programs of the sanitizer test build (build/test, configured as scripts/test.sh does, with
# TERVIK_FUZZ=ON), so they link the very library objects the tests ran against and nothing is compiled twice.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-15}
jobs=${TERVIK_JOBS:-$(nproc)}
build=build/test

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DTERVIK_SANITIZE=ON \
  -DTERVIK_WERROR=ON -DTERVIK_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all

mapfile -t targets < <(find . -path ./build -prune -o -name '*_fuzz.cpp' -print | sort)

# One target: its own temporary corpus folder (plus the seed corpus), its log kept and shown only when it fails.
run_target() {
  local src=$1 name dir work corpus
  name=$(basename "$src" .cpp)
  dir=$(dirname "$src")
  work=$(mktemp -d)
  corpus=("$work")
  if [[ -d "$dir/fuzz_corpus/$name" ]]; then corpus+=("$dir/fuzz_corpus/$name"); fi
  if ! "$build"/$(realpath --relative-to=. "$dir")/"$name" -max_total_time="$seconds" -print_final_stats=0 \
      -artifact_prefix="$work/" "${corpus[@]}" >"$work/log" 2>&1; then
    tail -n 60 "$work/log"
    echo "fuzz: $name FAILED (artifacts in $work)"
    return 1
  fi
  echo "fuzz: $name ran ${seconds}s: $(tail -n 1 "$work/log")"
  rm -rf "$work"
}

# Each target is one process on one core for its whole time, so as many run at once as there are build jobs.
failures=$(mktemp -d)
for src in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  (run_target "$src" || touch "$failures/$(basename "$src" .cpp)") &
done
wait
if compgen -G "$failures/*" >/dev/null; then
  echo "fuzz: FAILED: $(ls "$failures" | tr '\n' ' ')"
  rm -rf "$failures"
  exit 1
fi
rm -rf "$failures"
echo "fuzz: all targets ran clean"
