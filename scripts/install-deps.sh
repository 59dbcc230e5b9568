#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing libkest need.
# Only packages that are missing are installed; runs as root (or through sudo when available).
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libaom-dev libyuv-dev
  libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libheif-dev libheif-examples ffmpeg
  libdav1d-dev libsvtav1enc-dev
  libpng-dev libdeflate-dev libcli11-dev nlohmann-json3-dev
  libjpeg62-turbo-dev
  abigail-tools
  libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin eog xvfb xauth x11-apps heif-gdk-pixbuf
  python3 python3-dev pybind11-dev python3-numpy python3-pil python3-pytest python3-distributed
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
