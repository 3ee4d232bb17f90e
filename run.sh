#!/usr/bin/env bash
# Installs what is missing, builds, and runs the system's main job. Until the
# on-demand scanner exists this builds everything and lists what was built.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
build=${BUILD_DIR:-build}
echo "Built libraries:"
find "$build" -name 'lib*.a' -printf '  %P\n' | sort
echo "Built programs and test binaries:"
find "$build" -type f -perm -u+x ! -name '*.so*' ! -path '*/CMakeFiles/*' -printf '  %P\n' | sort
