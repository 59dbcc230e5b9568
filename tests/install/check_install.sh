#!/usr/bin/env bash
# Installs the built library into a scratch prefix and uses it as an application would.
# Arguments: build directory, this directory, sanitizer list (may be empty), C compiler.
set -euo pipefail
build=$1
here=$2
sanitize=$3
cc=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > /dev/null

lib=$(find "$prefix" -name 'libkest.so' | head -n 1)
pcdir=$(dirname "$(find "$prefix" -name 'libkest.pc' | head -n 1)")
[ -f "$prefix/include/kest/kest.h" ] || { echo "kest.h not installed"; exit 1; }
[ -n "$lib" ] || { echo "libkest.so not installed"; exit 1; }

extra=()
if [ -n "$sanitize" ]; then
  extra=(-fsanitize="$sanitize")
else
  # Sanitizer runtimes add symbols of their own; the plain build must export kest* and nothing else.
  others=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^kest' || true)
  if [ -n "$others" ]; then
    echo "symbols other than kest* are exported:"
    echo "$others"
    exit 1
  fi
fi

# The soname carries the major version, and the licence travels with the package.
major=$(sed -n 's/^#define KEST_VERSION_MAJOR \([0-9]*\)$/\1/p' "$prefix/include/kest/kest.h")
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libkest.so.$major" ] || { echo "soname $soname, expected libkest.so.$major"; exit 1; }
[ -f "$prefix/share/doc/kest/LICENSE" ] || { echo "LICENSE not installed"; exit 1; }
license=$(grep '^License:' "$pcdir/libkest.pc" | cut -d' ' -f2)
[ "$license" = "BSD-2-Clause" ] || { echo "libkest.pc names licence '$license'"; exit 1; }

# C99, strict, through pkg-config.
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs libkest)
# shellcheck disable=SC2086
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror "${extra[@]}" "$here/consumer.c" -o "$work/consumer" \
  $flags -Wl,-rpath,"$(dirname "$lib")"
"$work/consumer"

# The same header compiles as C++.
c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -x c++ -I"$prefix/include" "$here/consumer.c"

# find_package(kest) gives kest::kest.
cmake -S "$here/package" -B "$work/package-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="${extra[*]}" -DCMAKE_EXE_LINKER_FLAGS="${extra[*]}" > /dev/null
cmake --build "$work/package-build" > /dev/null
"$work/package-build/consumer"
echo "install checks passed"
