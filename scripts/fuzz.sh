#!/usr/bin/env bash
# Builds the Deflate decoder's fuzz target with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) in build/fuzz and runs it
# for a fixed budget from seed streams. Exits non-zero when it finds a crash;
# the input that crashed is left in build/fuzz/artifacts.
# Options: FUZZ_RUNS (default 200000), FUZZ_SECONDS (default 30), whichever
# ends first.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${FUZZ_RUNS:-200000}
seconds=${FUZZ_SECONDS:-30}
dir=build/fuzz

cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DT52_SANITIZE=ON -DT52_FUZZ=ON >/dev/null
cmake --build "$dir" --target inflate_fuzz inflate_seeds

rm -rf "$dir/corpus" "$dir/artifacts"
mkdir -p "$dir/corpus" "$dir/artifacts"
"$dir/foundation/inflate_seeds" "$dir/corpus"

echo "=== fuzz: inflate ($runs runs or $seconds s)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$dir/foundation/inflate_fuzz" -runs="$runs" -max_total_time="$seconds" -max_len=4096 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$dir/artifacts/" "$dir/corpus" 2>"$dir/fuzz.log" || {
    tail -60 "$dir/fuzz.log" >&2
    echo "fuzz: inflate found a crash (see $dir/artifacts, $dir/fuzz.log)" >&2
    exit 1
  }
grep -E "^stat::number_of_executed_units|Done [0-9]+ runs" "$dir/fuzz.log" || true
