#!/bin/sh
# Protects a folder with qivmonitor on this kernel, without a kernel module:
# qivmon-sim's fanotify back end turns real opens in the folder into device
# requests, and the daemon's verdicts answer them.
#
#   tools/qivmon-sim/protect_demo.sh <build folder>    (as root; /dev/fuse)
#
# Prepares <build folder>/fanotify-demo (or $QIV_FANOTIFY_DEMO_DIR) afresh:
# the protected folder "files" with a clean file, a configuration that only
# reports (no action, so that the infected file stays to be refused) and the
# install information. Starts the stand-in on "files" and the daemon on the
# demo bases, copies the EICAR test file into the folder, runs cat on it
# (refused: "Operation not permitted") and on the clean file, prints the
# report lines and stops both. Exit 0 when the EICAR file was refused and the
# clean file read; 1 otherwise; 2 when nothing could be run.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../../scanner/demo/scanner_conf.sh"
. "$HERE/../../monitor/demo/demo_lib.sh"

BUILD=${1:?usage: protect_demo.sh <build folder>}
use_build protect_demo.sh "$BUILD"
if [ "$(id -u)" != 0 ]; then
  echo "protect_demo.sh: fanotify and qivmonitor need root" >&2
  exit 2
fi

DIR=${QIV_FANOTIFY_DEMO_DIR:-$BUILD/fanotify-demo}
clear_demo_dir protect_demo.sh "$DIR" -f qivmonitor.conf -d files
umask 022
mkdir -p "$DIR/files" "$DIR/sim/mnt"
DIR=$(cd "$DIR" && pwd)
printf 'Hello, world.\n' > "$DIR/files/readme.txt"
# The EICAR test file, made outside the folder.
write_eicar "$DIR/eicar.com"

install_trusted_key "$KEY" "$DIR/trusted.key"
write_monitor_conf "$BASES"

# 1. The stand-in, marking the folder ("ready" on descriptor 3 once marked).
READY=$DIR/sim/ready
"$SIM" --mount "$DIR/sim/mnt" --control "$DIR/sim/ctl" --fanotify "$DIR/files" \
  --timeout-ms 30000 --ready-fd 3 3>"$READY" &
SIM_PID=$!
trap stop_all EXIT
tries=0
until grep -q ready "$READY" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$SIM_PID" 2>/dev/null; then
    echo "protect_demo.sh: the stand-in did not start (fanotify or FUSE refused?)" >&2
    exit 2
  fi
  sleep 0.1
done

# 2. The daemon, pointed at the stand-in.
start_monitor "$PROGRAM"
echo "qivmonitor runs (pid $(cat "$DIR/qivmonitor.pid")); $DIR/files is protected"

# 3. A user's programs at work in the folder.
echo "\$ cp $DIR/eicar.com $DIR/files/"
cp "$DIR/eicar.com" "$DIR/files/"
echo "\$ cat $DIR/files/eicar.com"
refused=no
cat "$DIR/files/eicar.com" || refused=yes
echo "\$ cat $DIR/files/readme.txt"
read_ok=no
cat "$DIR/files/readme.txt" && read_ok=yes

# 4. Both stopped; the report.
stop_monitor
kill -TERM "$SIM_PID" 2>/dev/null || true
wait "$SIM_PID" 2>/dev/null || true
trap - EXIT

show_report "$(printf '\t')"
[ "$refused" = yes ] && [ "$read_ok" = yes ]
