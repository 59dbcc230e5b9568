#!/usr/bin/env bash
# Compares the binary interface of a built libkest.so with the baseline kept in abi/libkest.abi.
#   scripts/check-abi.sh [BUILD_DIR]            fails on any difference
#   scripts/check-abi.sh --update [BUILD_DIR]   records the build's interface as the new baseline
# Only the types of the public header count (abidw --headers-dir). A deliberate change updates the
# baseline; an incompatible one must also raise KEST_VERSION_MAJOR in include/kest/kest.h, which
# changes the soname: --update refuses an incompatible change under the baseline's soname.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
update=0
if [ "${1:-}" = "--update" ]; then
  update=1
  shift
fi
build=${1:-$root/build/release}
baseline=$root/abi/libkest.abi

lib=$(readlink -f "$build/libkest.so" 2>/dev/null || true)
[ -f "$lib" ] || { echo "no libkest.so in $build: build the shared library first"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
current=$work/libkest.abi
abidw --headers-dir "$root/include/kest" --drop-private-types --no-corpus-path --no-comp-dir-path --short-locs \
  --out-file "$current" "$lib"

soname_of() { sed -n "s/.*soname='\([^']*\)'.*/\1/p" "$1" | head -n 1; }

status=0
if [ -f "$baseline" ]; then
  abidiff --suppressions "$root/abi/public-types.suppr" "$baseline" "$current" > "$work/report" || status=$?
  # abidiff's exit status is a bit field: 4 the interface changed, 8 incompatibly; 1 and 2 errors.
  if [ $((status & 3)) -ne 0 ]; then
    cat "$work/report"
    echo "abidiff failed (status $status)"
    exit 1
  fi
  # abidiff marks only removed symbols as incompatible; a function or variable whose types changed
  # (a record that grew, a field that moved) breaks applications just as well. Added ones do not.
  if grep -Eq 'changes summary: ([1-9][0-9]* Removed|[0-9]+ Removed, [1-9][0-9]* Changed)' "$work/report"; then
    status=$((status | 8))
  fi
fi

if [ "$update" -eq 1 ]; then
  if [ $((status & 8)) -ne 0 ] && [ "$(soname_of "$baseline")" = "$(soname_of "$current")" ]; then
    cat "$work/report"
    echo "incompatible change under the same soname $(soname_of "$current"): raise KEST_VERSION_MAJOR first"
    exit 1
  fi
  mkdir -p "$(dirname "$baseline")"
  cp "$current" "$baseline"
  echo "baseline updated: $baseline ($(soname_of "$current"))"
  exit 0
fi

[ -f "$baseline" ] || { echo "no baseline $baseline: run scripts/check-abi.sh --update"; exit 1; }
if [ "$status" -ne 0 ]; then
  cat "$work/report"
  if [ $((status & 8)) -ne 0 ]; then
    echo "The binary interface changed incompatibly. If that is meant, raise KEST_VERSION_MAJOR in"
    echo "include/kest/kest.h (the soname follows) and record it with scripts/check-abi.sh --update."
  else
    echo "The binary interface changed (functions added or changed compatibly). If that is meant,"
    echo "record it with scripts/check-abi.sh --update."
  fi
  exit 1
fi
echo "binary interface unchanged ($(soname_of "$current"))"
