#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build/fuzz and runs each for a fixed budget
# from its seed inputs: the Deflate decoder (inflate), the "XEMS" frame
# receiver (msgexc) and the local read-only store's node reader (stocon). Exits non-zero when one finds a crash; the input that
# crashed is left in build/fuzz/artifacts/<target>.
# Options: FUZZ_RUNS (default 200000), FUZZ_SECONDS (default 30) per
# target, whichever ends first; FUZZ_TARGETS (default "inflate msgexc stocon").
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${FUZZ_RUNS:-200000}
seconds=${FUZZ_SECONDS:-30}
targets=${FUZZ_TARGETS:-inflate msgexc stocon}
dir=build/fuzz

cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DT52_SANITIZE=ON -DT52_FUZZ=ON >/dev/null
build_targets=()
for t in $targets; do build_targets+=("${t}_fuzz" "${t}_seeds"); done
cmake --build "$dir" --target "${build_targets[@]}"

for t in $targets; do
  corpus=$dir/corpus/$t
  artifacts=$dir/artifacts/$t
  rm -rf "$corpus" "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  folder=foundation maxlen=4096
  # The store's inputs are areas: room for trees of a few levels.
  [ "$t" = stocon ] && folder=dataobjects maxlen=131072
  "$dir/$folder/${t}_seeds" "$corpus"

  echo "=== fuzz: $t ($runs runs or $seconds s)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$dir/$folder/${t}_fuzz" -runs="$runs" -max_total_time="$seconds" -max_len="$maxlen" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" 2>"$dir/fuzz_$t.log" || {
      tail -60 "$dir/fuzz_$t.log" >&2
      echo "fuzz: $t found a crash (see $artifacts, $dir/fuzz_$t.log)" >&2
      exit 1
    }
  grep -E "^stat::number_of_executed_units|Done [0-9]+ runs" "$dir/fuzz_$t.log" || true
done
