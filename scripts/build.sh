#!/usr/bin/env bash
# Configures and builds every target into build/ (C++, the document, the Live2D runtime's WebAssembly).
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache keys on paths relative to the checkout, so other checkouts hit the same entries.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
samples="${NUVOLET_LIVE2D_SAMPLES:-$(pwd)/../shared/live2d/samples}"
cmake -S . -B build -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  -DNUVOLET_LIVE2D_SAMPLES="$samples" >/dev/null
cmake --build build -j"$(nproc)"
