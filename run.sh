#!/usr/bin/env bash
# Installs what is missing, builds the scanner and the signed demo bases, and scans a
# demo folder holding the EICAR test file among clean files. Extra arguments
# go to qivscanner (for example a folder of your own to scan).
# Exit code: the scanner's (25 when the EICAR file is found, as it should be).
set -euo pipefail
cd "$(dirname "$0")"
# Only what the demo needs: the scanner and the demo bases (with what makes them).
SETUP_TARGETS="qivscanner qiv_demo_bases" ./setup.sh
exec scanner/demo/run_demo.sh "${BUILD_DIR:-build}" "$@"
