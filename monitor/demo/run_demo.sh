#!/bin/sh
# Shows the on-access monitor qivmonitor at work on the project's generated,
# signed demo bases. There is no kernel module here: file requests come from
# the device stand-in qivmon-sim (a FUSE file that speaks the module's
# records), which this script drives as the kernel would.
#
#   monitor/demo/run_demo.sh <build folder>      (as root; needs /dev/fuse)
#
# Prepares <build folder>/monitor-demo (or $QIV_MONITOR_DEMO_DIR) afresh: a
# folder "files" holding the EICAR anti-virus test file and a clean file, a
# quarantine folder, a copy of the demo bases' trusted key, a configuration
# (infected files are moved into the quarantine) and the install
# information. Then it starts the stand-in and the daemon, opens the two
# files through the stand-in, prints the two verdicts, the quarantine and
# the report lines, and stops the daemon with SIGTERM. Exit 0 when the EICAR
# file was denied and the clean file allowed; 1 otherwise; 2 when nothing
# could be run.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../../scanner/demo/scanner_conf.sh"
. "$HERE/demo_lib.sh"

BUILD=${1:?usage: run_demo.sh <build folder>}
use_build run_demo.sh "$BUILD"
SIMCTL="python3 $HERE/simctl.py"
if [ "$(id -u)" != 0 ]; then
  echo "run_demo.sh: qivmonitor runs as root only; run the demo as root" >&2
  exit 2
fi
if [ ! -c /dev/fuse ]; then
  echo "run_demo.sh: /dev/fuse is missing; the device stand-in cannot run" >&2
  exit 2
fi

DIR=${QIV_MONITOR_DEMO_DIR:-$BUILD/monitor-demo}
clear_demo_dir run_demo.sh "$DIR" -f qivmonitor.conf -f applications.setup
umask 022
mkdir -p "$DIR/files" "$DIR/quarantine" "$DIR/sim/mnt"
DIR=$(cd "$DIR" && pwd)

write_eicar "$DIR/files/eicar.com"
printf 'Hello, world.\n' > "$DIR/files/readme.txt"

install_trusted_key "$KEY" "$DIR/trusted.key"
write_monitor_conf "$BASES" "Move $DIR/quarantine"

CTL=$DIR/sim/ctl
"$SIM" --mount "$DIR/sim/mnt" --control "$CTL" &
SIM_PID=$!
trap stop_all EXIT
tries=0
until [ -S "$CTL" ] && [ -e "$DIR/sim/mnt/device" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ]; then echo "run_demo.sh: the stand-in did not start" >&2; exit 2; fi
  sleep 0.1
done

echo "Starting qivmonitor on $BASES ..."
start_monitor "$PROGRAM"
echo "qivmonitor runs, pid $(cat "$DIR/qivmonitor.pid")"

# The kernel would send these when a program opens the files.
$SIMCTL "$CTL" request OPEN "$DIR/files/eicar.com" 1 0 4242
$SIMCTL "$CTL" request OPEN "$DIR/files/readme.txt" 2 0 4242
eicar=$($SIMCTL "$CTL" answer 1 || true)
clean=$($SIMCTL "$CTL" answer 2 || true)
echo
echo "open $DIR/files/eicar.com: $eicar"
echo "open $DIR/files/readme.txt: $clean"
echo "quarantine ($DIR/quarantine): $(ls "$DIR/quarantine" | tr '\n' ' ')"

echo
echo "Stopping qivmonitor (SIGTERM) ..."
stop_monitor

show_report "$(printf '\t')|Qivmonitor is"
[ "$eicar" = deny ] && [ "$clean" = allow ]
