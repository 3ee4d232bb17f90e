#!/usr/bin/env bash
# Installs the Debian packages the project needs (only when one is missing)
# and configures and builds the project.
#   ./setup.sh                 build into ./build
#   BUILD_DIR=dir ./setup.sh -DQIV_SANITIZE=ON    another build with options
# It is quick when everything is already installed and built.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libxerces-c-dev
          libboost-dev liblzma-dev libunicorn-dev libmimalloc-dev nasm python3 clang libclang-rt-14-dev
          pkg-config libfuse3-dev fuse3 tzdata ccache libgcrypt20-dev nginx tinyproxy squid curl vsftpd openssl)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Servers the tests start themselves on free ports with private
# configurations: their system services stay stopped and disabled, so that
# nothing answers on their usual ports by surprise.
for service in nginx tinyproxy squid vsftpd; do
  [ -x "/etc/init.d/$service" ] || continue
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO update-rc.d "$service" disable >/dev/null 2>&1 || true
  # Only the system service's own process (the one of its pid file).
  if [ -s "/run/$service.pid" ] || [ -s "/run/$service/$service.pid" ]; then
    $SUDO "/etc/init.d/$service" stop >/dev/null 2>&1 || true
  fi
done

BUILD_DIR=${BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
# SETUP_TARGETS names the targets to build (the demo builds only the scanner
# and its bases); SETUP_TARGETS_FILE names a file of the build folder that
# lists them (the fuzz build builds only its fuzzers); otherwise build all.
if [ -n "${SETUP_TARGETS:-}" ]; then
  read -r -a targets <<< "$SETUP_TARGETS"
  cmake --build "$BUILD_DIR" -j "$jobs" --target "${targets[@]}"
elif [ -n "${SETUP_TARGETS_FILE:-}" ]; then
  mapfile -t targets < <(grep -v '^$' "$BUILD_DIR/$SETUP_TARGETS_FILE" || true)
  ((${#targets[@]})) || exit 0
  cmake --build "$BUILD_DIR" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$BUILD_DIR" -j "$jobs"
fi
