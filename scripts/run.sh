#!/usr/bin/env bash
# Installs what is missing, builds, then runs the companion backend and the desktop application.
# The backend stops when the application exits.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh

if [ -z "${DISPLAY:-}" ]; then
  echo "run: no X display (DISPLAY is empty); start it from a desktop session, or under xvfb-run" >&2
  exit 1
fi

backend_url="${NUVOLET_BACKEND_URL:-http://127.0.0.1:8080}"
port="${backend_url##*:}"; port="${port%%/*}"
catalog="${NUVOLET_CATALOG_DIR:-${NUVOLET_LIVE2D_SAMPLES:-$(pwd)/../shared/live2d/samples}}"
build/backend/nuvolet-backend --port "$port" --catalog-dir "$catalog" &
backend_pid=$!
trap 'kill "$backend_pid" 2>/dev/null; wait "$backend_pid" 2>/dev/null || true' EXIT
NUVOLET_BACKEND_URL="$backend_url" build/shell/app/nuvolet "$@"
