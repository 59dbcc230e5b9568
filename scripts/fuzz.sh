#!/usr/bin/env bash
# Long fuzzing runs for people and release checks (CI keeps its short run in run-tests.sh).
#
#   scripts/fuzz.sh [MINUTES]        run every fuzz target for MINUTES each (default 10)
#
# Builds the libFuzzer targets with clang under AddressSanitizer + UndefinedBehaviorSanitizer,
# then runs each target, one process at a time, with the real files of $KEST_TEST_CORPUS and the
# earlier findings of $KEST_TEST_FUZZ_FINDINGS as seeds (not for the encode target, whose input is
# settings and samples rather than a file). Everything the runs learn stays in
# $KEST_FUZZ_DIR (default: fuzz-work beside the repository), so that a later run starts where the
# last one stopped:
#   build/                 the instrumented build
#   corpus/<target>/       inputs that reached new coverage
#   findings/<target>/     crashes, leaks, timeouts and out-of-memory inputs
#   logs/<target>.log      libFuzzer's output
# A run that finds a fault is restarted for the rest of its time. At the end each target's
# executions, executions per second of wall time and of processor time (the fair figure on a
# shared machine), coverage and findings are printed, each finding with the command that replays
# it. Set KEST_FUZZ_TARGETS="a b" to run only some targets. On a shared
# machine run the script under `nice -n 19` and give KEST_FUZZ_TIMEOUT (seconds, default 10) some
# room: libFuzzer's per-input timeout counts wall time, which a starved process spends waiting.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-10}
if ! [[ "$minutes" =~ ^[0-9]+$ ]] || [ "$minutes" -eq 0 ]; then
  echo "usage: $0 [MINUTES]   (a whole number of minutes per target)" >&2
  exit 2
fi
if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
  echo "clang is needed for libFuzzer" >&2
  exit 1
fi

work=${KEST_FUZZ_DIR:-$(cd "$root/.." && pwd)/fuzz-work}
corpus_seed=${KEST_TEST_CORPUS:-$(cd "$root/.." && pwd)/shared/corpus}
findings_seed=${KEST_TEST_FUZZ_FINDINGS:-$(cd "$root/.." && pwd)/shared/fuzz-findings}
mkdir -p "$work"/{build,corpus,findings,logs}

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
echo "== building the fuzz targets in $work/build"
CC=clang CXX=clang++ cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DKEST_SANITIZE=address,undefined -DKEST_BUILD_FUZZ=ON -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_TOOLS=OFF >/dev/null
all_targets=$(sed -n 's/^kest_fuzz_target(\(kest_[a-z0-9_]*_fuzzer\).*/\1/p' "$root/fuzz/CMakeLists.txt")
targets=${KEST_FUZZ_TARGETS:-$all_targets}
# shellcheck disable=SC2086
cmake --build "$work/build" -j "$(nproc)" --target $targets

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
seeds=()
for dir in "$corpus_seed" "$findings_seed"; do
  [ -d "$dir" ] && seeds+=("$dir")
done

summary=()
for target in $targets; do
  binary="$work/build/fuzz/$target"
  corpus="$work/corpus/$target"
  findings="$work/findings/$target"
  log="$work/logs/$target.log"
  mkdir -p "$corpus" "$findings"
  malloc_limit=64
  target_seeds=("${seeds[@]}")
  if [ "$target" = kest_encode_fuzzer ]; then
    malloc_limit=1024
    target_seeds=()
  fi
  : >"$log"
  echo "== $target: $minutes minute(s), corpus $corpus"
  start=$(date +%s)
  deadline=$((start + minutes * 60))
  executions=0
  cpu_centiseconds=0
  while :; do
    left=$((deadline - $(date +%s)))
    [ "$left" -gt 0 ] || break
    run_log=$(mktemp)
    # The same limits as CI: a 64 KiB input may not allocate 64 MiB at once nor run 10 s (libaom's
    # encoder buffers, outside the library, get more room).
    # Processor time (user + system, in seconds with two decimals) from bash's time keyword.
    cpu=$( { TIMEFORMAT='%U %S'; time "$binary" -max_total_time="$left" -max_len=65536 -timeout="${KEST_FUZZ_TIMEOUT:-10}" \
      -malloc_limit_mb="$malloc_limit" -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
      "$corpus" ${target_seeds[@]+"${target_seeds[@]}"} >"$run_log" 2>&1 || true; } 2>&1 )
    cpu_centiseconds=$((cpu_centiseconds + $(echo "$cpu" | awk '{ printf "%d", ($1 + $2) * 100 }')))
    cat "$run_log" >>"$log"
    # Executions from the final statistics, or from the last progress line ("#N ...") when a
    # crash cut the run short.
    ran=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)/\1/p' "$run_log" | tail -n 1)
    [ -n "$ran" ] || ran=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$run_log" | tail -n 1)
    executions=$((executions + ${ran:-0}))
    if ! grep -q 'Test unit written' "$run_log"; then
      rm -f "$run_log"
      break
    fi
    echo "   finding, restarting: $(grep -m1 -E 'ERROR|runtime error' "$run_log" || echo 'see the log')"
    rm -f "$run_log"
  done
  elapsed=$(($(date +%s) - start))
  [ "$elapsed" -gt 0 ] || elapsed=1
  coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1 || true)
  inputs=$(find "$corpus" -type f | wc -l)
  cpu_seconds=$((cpu_centiseconds / 100))
  [ "$cpu_seconds" -gt 0 ] || cpu_seconds=1
  line="$target: $executions executions in ${elapsed}s ($((executions / elapsed))/s; ${cpu_seconds}s of processor time, $((executions / cpu_seconds))/s), ${coverage:-no coverage line}, corpus $inputs inputs"
  summary+=("$line")
  while IFS= read -r finding; do
    summary+=("   finding $finding")
    summary+=("     replay: ASAN_OPTIONS=$ASAN_OPTIONS UBSAN_OPTIONS=$UBSAN_OPTIONS $binary $finding")
  done < <(find "$findings" -type f -newermt "@$start" | sort)
done

echo "== summary (log files in $work/logs)"
printf '%s\n' "${summary[@]}"
