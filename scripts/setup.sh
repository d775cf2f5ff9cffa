#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need,
# skipping what is already there.
set -euo pipefail
packages=(
    build-essential cmake ninja-build pkg-config ccache
    juce-modules-source juce-modules-source-data
    libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libxcomposite-dev
    libfreetype-dev libfontconfig1-dev libasound2-dev libpng-dev libjpeg-dev zlib1g-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    xvfb xauth x11-utils
    fonts-ipafont-gothic fonts-dejavu-core
    python3 python3-crcmod python3-mutagen libsqlite3-dev
    ffmpeg sox id3v2 eyed3 libtag1-dev
    libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
