#!/usr/bin/env bash
# A folder of photos to AVIF and back to PNG: `kest` on the whole folder side by side with a shell
# loop of heif-enc and heif-convert (libheif-examples) with the same settings (speed, chroma 4:2:0,
# threads) and qualities chosen per side so that both folders of AVIF files hold the same bytes
# within 2%. The photos (COUNT PNG files of 1 to LARGEST megapixels, crops and scalings of the
# corpus's photographs) are made by make_photo_folder. Every round runs each way of working once,
# in turn, so that all see the same machine load; the report gives the median wall and processor
# time (user + system) of each, the wall time as a ratio to the libheif loop's, and the bytes.
#
#   bench/batch_command.sh KEST MAKE_PHOTO_FOLDER
#
# kest runs as a batch (`kest encode -j JOBS -o OUT/ IN...`, `kest decode -j JOBS -o OUT/ IN...`)
# when its help has --jobs, as a loop of single calls with --threads THREADS (kest-loop) and as
# JOBS single calls at a time with --threads 1 (kest-xargs). ROUNDS (default 1), COUNT (100),
# LARGEST (12), CORPUS (default $KEST_TEST_CORPUS or ../shared/corpus), SPEED (6), QUALITY (heif-enc's
# -q, default 60), KEST_QUALITY (default: QUALITY when the bytes match within 2%, else searched),
# THREADS (default: every processor) and JOBS (2) adjust the run; KEEP=DIR keeps the files there.
set -euo pipefail
# shellcheck source=side_by_side.sh
source "$(dirname "$0")/side_by_side.sh"

if [ $# -lt 2 ]; then
  sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
kest=$1
make_photo_folder=$2
rounds=${ROUNDS:-1}
count=${COUNT:-100}
largest=${LARGEST:-12}
corpus=${CORPUS:-${KEST_TEST_CORPUS:-$(dirname "$0")/../../shared/corpus}}
speed=${SPEED:-6}
quality=${QUALITY:-60}
threads=${THREADS:-$(nproc)}
jobs=${JOBS:-2}
for program in heif-enc heif-convert; do
  command -v $program > /dev/null || { echo "$program is missing (Debian: libheif-examples)" >&2; exit 2; }
done

work=${KEEP:-$(mktemp -d)}
mkdir -p "$work"
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
photos=$work/photos
if [ ! -f "$photos/.complete-$count-$largest" ]; then
  rm -rf "$photos" && mkdir -p "$photos"
  "$make_photo_folder" "$corpus" "$photos" "$count" "$largest"
  touch "$photos/.complete-$count-$largest"
fi
mapfile -t pngs < <(find "$photos" -name '*.png' | sort)
batch=0
"$kest" encode --help | grep -q -- '--jobs' && batch=1

# total_bytes FOLDER: the bytes of every file in FOLDER
total_bytes() { find "$1" -type f -printf '%s\n' | awk '{ total += $1 } END { print total + 0 }'; }

# The libheif side's files, which both sides decode.
heif_encode_loop() { # OUT QUALITY FILE...
  local out=$1 q=$2
  shift 2
  for png in "$@"; do
    heif-enc -e aom -q "$q" -p speed="$speed" -p threads="$threads" -p chroma=420 "$png" -o "$out/$(basename "${png%.png}").avif" > /dev/null
  done
}
kest_encode_parallel() { # OUT QUALITY FILE...
  local out=$1 q=$2
  shift 2
  printf '%s\n' "$@" | xargs -P "$jobs" -I{} sh -c \
    'exec "$0" encode --quiet -q "$1" -s "$2" --threads 1 -y 420 "$3" "$4/$(basename "$3" .png).avif"' "$kest" "$q" "$speed" {} "$out"
}

# The quality for kest whose files hold the bytes of heif-enc's at QUALITY: the same number when
# that is close enough (libheif and kest map it to the same quantizer), else found by halving the
# range on every fifth photo and choosing the closer neighbour on all of them.
mkdir -p "$work/heif-avif"
heif_encode_loop "$work/heif-avif" "$quality" "${pngs[@]}"
calibrate() { # QUALITY FILE...: kest's bytes over heif-enc's for those files
  local q=$1
  shift
  rm -rf "$work/try" "$work/try-heif" && mkdir -p "$work/try" "$work/try-heif"
  kest_encode_parallel "$work/try" "$q" "$@"
  for png in "$@"; do cp "$work/heif-avif/$(basename "${png%.png}").avif" "$work/try-heif/"; done
  awk -v a="$(total_bytes "$work/try")" -v b="$(total_bytes "$work/try-heif")" 'BEGIN { print a / b }'
}
within() { awk -v r="$1" 'BEGIN { exit !(r >= 0.98 && r <= 1.02) }'; }
if [ -z "${KEST_QUALITY:-}" ]; then
  KEST_QUALITY=$quality
  if ! within "$(calibrate "$quality" "${pngs[@]}")"; then
    sample=()
    for ((i = 0; i < ${#pngs[@]}; i += 5)); do sample+=("${pngs[i]}"); done
    low=0 high=100
    while ((high - low > 1)); do
      middle=$(((low + high) / 2))
      ratio=$(calibrate "$middle" "${sample[@]}")
      echo "calibration: kest -q $middle makes $ratio times heif-enc -q $quality's bytes on ${#sample[@]} photos"
      if awk -v r="$ratio" 'BEGIN { exit !(r > 1) }'; then high=$middle; else low=$middle; fi
    done
    below=$(calibrate "$low" "${pngs[@]}")
    above=$(calibrate "$high" "${pngs[@]}")
    KEST_QUALITY=$(awk -v l="$low" -v h="$high" -v a="$below" -v b="$above" 'BEGIN { print ((1 - a) < (b - 1)) ? l : h }')
  fi
fi
echo "kest -q $KEST_QUALITY against heif-enc -q $quality; the bytes of each timed pass are in the report (the goal: within 2%)"

# run NAME [FILE]: one timed pass over the folder; wall and processor seconds appended to $work/NAME.wall/.cpu
run() {
  local name=$1 out="$work/out-$1"
  rm -rf "$out" && mkdir -p "$out"
  local TIMEFORMAT='%R %U %S'
  {
    time case $name in
      encode-heif-loop) heif_encode_loop "$out" "$quality" "${pngs[@]}" ;;
      encode-kest-loop) for png in "${pngs[@]}"; do
          "$kest" encode --quiet -q "$KEST_QUALITY" -s "$speed" --threads "$threads" -y 420 "$png" "$out/$(basename "${png%.png}").avif"
        done ;;
      encode-kest-xargs) kest_encode_parallel "$out" "$KEST_QUALITY" "${pngs[@]}" ;;
      encode-kest-batch) "$kest" encode --quiet -j "$jobs" -q "$KEST_QUALITY" -s "$speed" -y 420 -o "$out/" "${pngs[@]}" ;;
      decode-heif-loop) for avif in "$work"/heif-avif/*.avif; do
          heif-convert --quiet "$avif" "$out/$(basename "${avif%.avif}").png" > /dev/null
        done ;;
      decode-kest-loop) for avif in "$work"/heif-avif/*.avif; do
          "$kest" decode --quiet --threads "$threads" "$avif" "$out/$(basename "${avif%.avif}").png"
        done ;;
      decode-kest-xargs) find "$work/heif-avif" -name '*.avif' | xargs -P "$jobs" -I{} sh -c \
          'exec "$0" decode --quiet --threads 1 "$1" "$2/$(basename "$1" .avif).png"' "$kest" {} "$out" ;;
      decode-kest-batch) "$kest" decode --quiet -j "$jobs" -o "$out/" "$work"/heif-avif/*.avif ;;
    esac
  } 2> "$work/time"
  record_time "$work/time" "$work/$name"
  total_bytes "$out" > "$work/$name.bytes"
}

# run_rounds from side_by_side.sh runs `run NAME FILE` for every file and program: here the one
# "file" is the folder.
files=(folder)
programs=()
for step in encode decode; do
  programs+=("$step-heif-loop" "$step-kest-loop" "$step-kest-xargs")
  ((batch)) && programs+=("$step-kest-batch")
done
run_rounds "${#pngs[@]} photos, speed $speed, heif-enc -q $quality, kest -q $KEST_QUALITY, threads $threads, jobs $jobs"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
printf '%-18s %9s %7s %9s %7s %12s %7s\n' way "wall s" ratio "cpu s" ratio bytes ratio
for step in encode decode; do
  wallReference=$(median "$work/$step-heif-loop.wall")
  cpuReference=$(median "$work/$step-heif-loop.cpu")
  bytesReference=$(cat "$work/$step-heif-loop.bytes")
  for name in "${programs[@]}"; do
    [[ $name == $step-* ]] || continue
    wall=$(median "$work/$name.wall")
    cpu=$(median "$work/$name.cpu")
    bytes=$(cat "$work/$name.bytes")
    printf '%-18s %9.2f %7.3f %9.2f %7.3f %12d %7.4f\n' "$name" "$wall" "$(ratio "$wall" "$wallReference")" "$cpu" \
      "$(ratio "$cpu" "$cpuReference")" "$bytes" "$(ratio "$bytes" "$bytesReference")"
  done
done
