#!/usr/bin/env bash
# Prints figures of the built application (benchmarks: they print, they never assert).
#   scripts/figures.sh rest [--runs N] [--seconds S] [--drawing webgl|software|native]
#       the character at rest in the real shell under Xvfb: CPU of all processes, PSS per
#       process, start to the model's load line, drawn frames per second
#   scripts/figures.sh stage [SECONDS] [MODEL]
#       the character in the shell at rest, talking and at the uncapped rate, with the parts of a frame
# Builds first (scripts/build.sh) unless NUVOLET_SKIP_BUILD=1; NUVOLET_BUILD_DIR picks the build.
set -euo pipefail
cd "$(dirname "$0")/.."
what="${1:-}"
shift || true
case "$what" in
  rest) script=tests/app/rest-figures.mjs ;;
  stage) script=tests/browser/stage/shell-shots.mjs ;;
  *) echo "usage: scripts/figures.sh rest|stage [options]" >&2; exit 2 ;;
esac
if [ "${NUVOLET_SKIP_BUILD:-0}" != 1 ]; then
  nice scripts/build.sh
fi
export NUVOLET_BUILD_DIR="${NUVOLET_BUILD_DIR:-$(pwd)/build}"
exec node "$script" "$@"
