#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice: a plain RelWithDebInfo
# build and an AddressSanitizer + UndefinedBehaviorSanitizer build, each in its own folder.
# Fails on the first failing step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

./scripts/install-deps.sh

export KEST_TEST_CORPUS=${KEST_TEST_CORPUS:-$(cd "$root/.." && pwd)/shared/corpus}
jobs=$(nproc)

echo "== plain build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== binary interface against abi/libkest.abi"
./scripts/check-abi.sh build/release

# The Python module is built and tested (pytest, through ctest) in the plain build only: an
# instrumented extension cannot be loaded into the uninstrumented interpreter, so KEST_SANITIZE
# turns KEST_BUILD_PYTHON off.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_SANITIZE=address,undefined
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

# Each fuzz target with its own short time (seconds) and seed: "corpus" starts from the real
# files, "none" from nothing (the encode target makes its own images from any bytes, so AVIF
# files as seeds would only cost a long first pass). The total stays around 90 s. Longer runs:
# scripts/fuzz.sh.
fuzz_targets=(
  kest_container_fuzzer:20:corpus
  kest_decode_fuzzer:35:corpus
  kest_sample_transform_fuzzer:15:corpus
  kest_encode_fuzzer:20:none
)
echo "== fuzzing parsers, whole decodes, sample transforms and encodes (libFuzzer)"
if command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKEST_SANITIZE=address,undefined -DKEST_BUILD_FUZZ=ON -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_TOOLS=OFF
  cmake --build build/fuzz -j "$jobs" --target "${fuzz_targets[@]%%:*}"
  for entry in "${fuzz_targets[@]}"; do
    IFS=: read -r target seconds seed <<<"$entry"
    echo "-- $target, $seconds seconds"
    # New inputs go to build/fuzz/corpus/<target>; the real files only seed it (read, cut to
    # -max_len). No input of 64 KiB may make the library allocate 64 MiB at once: sizes and counts
    # the input only claims must never drive an allocation. (libaom's own encoder buffers are
    # allocated outside the library and are not bound by that.)
    mkdir -p "build/fuzz/corpus/$target"
    seeds=()
    limit=64
    if [ "$seed" = corpus ]; then
      seeds=("$KEST_TEST_CORPUS")
    else
      limit=1024
    fi
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "build/fuzz/fuzz/$target" -max_total_time="$seconds" -max_len=65536 -timeout=60 -malloc_limit_mb="$limit" \
        -print_final_stats=1 -artifact_prefix=build/fuzz/ "build/fuzz/corpus/$target" "${seeds[@]}"
  done
else
  echo "clang not found: fuzzing skipped"
fi

echo "== all tests passed"
