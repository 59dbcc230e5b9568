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

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_SANITIZE=address,undefined
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== all tests passed"
