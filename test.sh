#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
# Extra arguments go to ctest (for example: ./test.sh -L ipc).
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
ctest --test-dir "${BUILD_DIR:-build}" -j "$(nproc 2>/dev/null || echo 2)" --output-on-failure "$@"
