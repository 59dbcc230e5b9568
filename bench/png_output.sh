#!/usr/bin/env bash
# `kest decode` to PNG, side by side with heif-convert on the same files and, when given, with a
# kest built from an earlier revision (the path before libdeflate: libpng and zlib at level 6).
# Every round runs each program once on each file, in turn, so that all see the same machine load;
# the report gives the median wall time and processor time (user + system), each also as a ratio
# to heif-convert's, and the PNG size. On a busy machine the processor time is the steadier figure.
#
#   bench/png_output.sh KEST [BASELINE_KEST]
#
# ROUNDS (default 5), CORPUS (default $KEST_TEST_CORPUS or ../shared/corpus) and THREADS (default:
# every processor, for kest and heif-convert alike) adjust the run. A baseline build, for example:
#   git archive <revision> | tar -x -C /tmp/kest-before
#   cmake -S /tmp/kest-before -B build/before -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_BUILD_TESTS=OFF
#   cmake --build build/before -j --target kest_tool
set -euo pipefail
# shellcheck source=side_by_side.sh
source "$(dirname "$0")/side_by_side.sh"

if [ $# -lt 1 ]; then
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
kest=$1
baseline=${2:-}
rounds=${ROUNDS:-5}
corpus=${CORPUS:-${KEST_TEST_CORPUS:-$(dirname "$0")/../../shared/corpus}}
threads=${THREADS:-$(nproc)}
files=(microsoft/Summer_Nature_4k.avif microsoft/Summer_in_Tomsk_720p_5x4_grid.avif)
command -v heif-convert > /dev/null || { echo "heif-convert is missing (Debian: libheif-examples)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run NAME FILE: one timed run; wall and processor seconds appended to $work/NAME.FILE.wall/.cpu
run() {
  local name=$1 file=$2 input="$corpus/$2" output="$work/$1.png" key
  key="$work/$name.$(basename "$file")"
  local TIMEFORMAT='%R %U %S'
  {
    time case $name in
      kest) "$kest" decode --quiet --threads "$threads" "$input" "$output" ;;
      baseline) "$baseline" decode --quiet --threads "$threads" "$input" "$output" ;;
      heif-convert) heif-convert "$input" "$output" > /dev/null ;;
    esac
  } 2> "$work/time"
  record_time "$work/time" "$key"
  stat -c %s "$output" > "$key.size"
}

programs=(kest heif-convert)
[ -n "$baseline" ] && programs+=(baseline)
run_rounds "kest threads $threads"

printf '%-36s %-13s %8s %7s %8s %7s %12s\n' file program "wall s" ratio "cpu s" ratio "PNG bytes"
for file in "${files[@]}"; do
  key=$(basename "$file")
  wallReference=$(median "$work/heif-convert.$key.wall")
  cpuReference=$(median "$work/heif-convert.$key.cpu")
  for name in "${programs[@]}"; do
    wall=$(median "$work/$name.$key.wall")
    cpu=$(median "$work/$name.$key.cpu")
    printf '%-36s %-13s %8.3f %7.2f %8.3f %7.2f %12d\n' "$key" "$name" "$wall" "$(awk -v a="$wall" -v b="$wallReference" 'BEGIN { print a / b }')" \
      "$cpu" "$(awk -v a="$cpu" -v b="$cpuReference" 'BEGIN { print a / b }')" "$(cat "$work/$name.$key.size")"
  done
done
