#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
# the C++ tests (GoogleTest through CTest, including the whole-application tests under Xvfb)
# the document's import boundaries (dependency-cruiser, .dependency-cruiser.cjs)
# and the document's tests (vitest: unit tests with happy-dom, browser tests with Chromium).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh

status=0
npm run --silent typecheck || status=1
npm run --silent lint || status=1
ctest --test-dir build --output-on-failure -j2 || status=1
npx vitest run || status=1
exit $status
