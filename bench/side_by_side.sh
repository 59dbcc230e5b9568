# What the side-by-side scripts share (source it): alternating rounds and medians.

# run_rounds DESCRIPTION: ROUNDS rounds, each calling `run NAME FILE` once for every file of
# $files and every program of $programs, in turn, so that all programs see the same machine load.
run_rounds() {
  echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) processors; $rounds rounds; $1"
  for ((round = 0; round < rounds; ++round)); do
    for file in "${files[@]}"; do
      for name in "${programs[@]}"; do
        run "$name" "$file"
      done
    done
  done
  echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
}

# record_time TIME_OUTPUT KEY: appends the wall and processor (user + system) seconds of bash's
# `time` output (TIMEFORMAT='%R %U %S') to KEY.wall and KEY.cpu.
record_time() {
  tail -n 1 "$1" | awk -v wall="$2.wall" -v cpu="$2.cpu" '{ print $1 >> wall; print $2 + $3 >> cpu }'
}

# median FILE: the median of the numbers in FILE, one per line
median() {
  sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
