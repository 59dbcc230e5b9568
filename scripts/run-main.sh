#!/usr/bin/env bash
# Installs what is missing, builds the library and the kest program, and runs it on a corpus file:
# `kest info` describes the file, `kest decode` writes it as PNG (build/main/kimono.png); then
# `kest encode` turns a corpus PNG into build/main/fox.avif, which `kest decode` reads back.
# Last, a few lines of Python read the same file into a NumPy array with the kest module and
# write it again as build/main/kimono-python.avif.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

./scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$(nproc)" --target kest_tool kest_python

corpus=${KEST_TEST_CORPUS:-$(cd "$root/.." && pwd)/shared/corpus}
input=${1:-$corpus/link-u/kimono.rotate90.avif}
mkdir -p build/main
./build/release/tools/kest --version
./build/release/tools/kest info "$input"
./build/release/tools/kest decode --display "$input" build/main/kimono.png
./build/release/tools/kest encode "$corpus/link-u/fox.png" build/main/fox.avif
./build/release/tools/kest decode build/main/fox.avif build/main/fox.png

PYTHONPATH=build/release/python /usr/bin/python3 - "$input" <<'PYTHON'
import sys
import kest

pixels, info = kest.read(sys.argv[1], metadata=True)  # upright, (height, width, channels)
print(f"kest {kest.version()} (Python): {pixels.shape} {pixels.dtype}, {info['depth']}-bit {info['chroma']}")
kest.write("build/main/kimono-python.avif", pixels, quality=70, speed=8)
print("build/main/kimono-python.avif:", kest.read("build/main/kimono-python.avif").shape)
PYTHON
