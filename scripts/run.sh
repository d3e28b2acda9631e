#!/usr/bin/env bash
# Installs what is missing, builds, then starts the application. `nuvolet` starts its backend
# itself when none answers at NUVOLET_BACKEND_URL (default http://127.0.0.1:8080) and stops it
# when it exits; a backend you started yourself is used as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh

if [ -z "${DISPLAY:-}" ]; then
  echo "run: no X display (DISPLAY is empty); start it from a desktop session, or under xvfb-run" >&2
  exit 1
fi

# The backend's model catalog: the Live2D sample characters next to the checkout.
export NUVOLET_CATALOG_DIR="${NUVOLET_CATALOG_DIR:-${NUVOLET_LIVE2D_SAMPLES:-$(pwd)/../shared/live2d/samples}}"
exec build/shell/app/nuvolet "$@"
