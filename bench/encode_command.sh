#!/usr/bin/env bash
# `kest encode` side by side with heif-enc (libheif-examples, libaom inside) on the same PNGs:
# first at the same quantizer, speed, threads and chroma format, where both should do the same
# work, then each at its own defaults. Every round runs each program once on each file, in turn,
# so that all see the same machine load; the report gives the median wall and processor time
# (user + system), the wall time as a ratio to heif-enc's, the file size and the PSNR of the
# picture decoded back against the PNG (both files decoded by `kest decode`, compared by ffmpeg).
#
#   bench/encode_command.sh KEST
#
# ROUNDS (default 3), CORPUS (default $KEST_TEST_CORPUS or ../shared/corpus), THREADS (default:
# every processor), SPEED (default 6, kest encode's own default) and QUANTIZER (default 28) adjust
# the run. The files are link-u/fox.png and microsoft/Summer_Nature_4k.avif decoded to PNG.
set -euo pipefail
# shellcheck source=side_by_side.sh
source "$(dirname "$0")/side_by_side.sh"

if [ $# -lt 1 ]; then
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
kest=$1
rounds=${ROUNDS:-3}
corpus=${CORPUS:-${KEST_TEST_CORPUS:-$(dirname "$0")/../../shared/corpus}}
threads=${THREADS:-$(nproc)}
speed=${SPEED:-6}
quantizer=${QUANTIZER:-28}
command -v heif-enc > /dev/null || { echo "heif-enc is missing (Debian: libheif-examples)" >&2; exit 2; }
command -v ffmpeg > /dev/null || { echo "ffmpeg is missing" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$corpus/link-u/fox.png" "$work/fox.png"
"$kest" decode --quiet "$corpus/microsoft/Summer_Nature_4k.avif" "$work/photo4k.png"
files=(fox photo4k)

# run NAME FILE: one timed encode; wall and processor seconds appended to $work/NAME.FILE.wall/.cpu
run() {
  local name=$1 file=$2 input="$work/$2.png" output="$work/$1.$2.avif"
  local key="$work/$name.$file"
  local TIMEFORMAT='%R %U %S'
  {
    time case $name in
      kest-same) "$kest" encode --quiet -s "$speed" --threads "$threads" --qmin "$quantizer" --qmax "$quantizer" -y 420 "$input" "$output" ;;
      heif-same) heif-enc -e aom -p speed="$speed" -p threads="$threads" -p min-q="$quantizer" -p max-q="$quantizer" -p chroma=420 \
        "$input" -o "$output" > /dev/null ;;
      kest-default) "$kest" encode --quiet "$input" "$output" ;;
      heif-default) heif-enc "$input" -o "$output" > /dev/null ;;
    esac
  } 2> "$work/time"
  record_time "$work/time" "$key"
  stat -c %s "$output" > "$key.size"
}

# psnr NAME FILE: the PSNR (all planes, as ffmpeg gives it) of the last output decoded back
psnr() {
  "$kest" decode --quiet "$work/$1.$2.avif" "$work/back.png"
  ffmpeg -nostdin -hide_banner -i "$work/back.png" -i "$work/$2.png" -lavfi "[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]psnr" -f null - 2>&1 |
    sed -n 's/.*average:\([0-9.a-z]*\).*/\1/p'
}

programs=(kest-same heif-same kest-default heif-default)
run_rounds "speed $speed, quantizer $quantizer, threads $threads for the same-settings pair"

printf '%-8s %-13s %8s %7s %8s %10s %7s %8s\n' file program "wall s" ratio "cpu s" bytes "size" "PSNR dB"
for file in "${files[@]}"; do
  for pair in same default; do
    reference=$(median "$work/heif-$pair.$file.wall")
    referenceSize=$(cat "$work/heif-$pair.$file.size")
    for name in "kest-$pair" "heif-$pair"; do
      wall=$(median "$work/$name.$file.wall")
      size=$(cat "$work/$name.$file.size")
      printf '%-8s %-13s %8.3f %7.2f %8.3f %10d %7.4f %8s\n' "$file" "$name" "$wall" "$(awk -v a="$wall" -v b="$reference" 'BEGIN { print a / b }')" \
        "$(median "$work/$name.$file.cpu")" "$size" "$(awk -v a="$size" -v b="$referenceSize" 'BEGIN { print a / b }')" "$(psnr "$name" "$file")"
    done
  done
done
