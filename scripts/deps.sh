#!/usr/bin/env bash
# Installs the Debian packages ZELK builds and tests with, when any is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    clang libclang-rt-14-dev
    libeigen3-dev nlohmann-json3-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
    juce-modules-source
    libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev
    libxcomposite-dev libasound2-dev libgl-dev libpng-dev libjpeg-dev zlib1g-dev
    libsndfile1-dev
    xvfb xauth openbox x11-utils
    fonts-jetbrains-mono fonts-inter
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi
