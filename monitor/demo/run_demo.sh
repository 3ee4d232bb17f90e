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

BUILD=${1:?usage: run_demo.sh <build folder>}
BUILD=$(cd "$BUILD" && pwd)
PROGRAM=$BUILD/monitor/qivmonitor
SIM=$BUILD/tools/qivmon-sim/qivmon-sim
BASES=$BUILD/demo/bases
KEY=$BUILD/demo/trusted.key
SIMCTL="python3 $HERE/simctl.py"
for need in "$PROGRAM" "$SIM" "$BASES/ovu.set" "$KEY"; do
  if [ ! -e "$need" ]; then
    echo "run_demo.sh: $need is missing; build first (cmake --build $BUILD)" >&2
    exit 2
  fi
done
if [ "$(id -u)" != 0 ]; then
  echo "run_demo.sh: qivmonitor runs as root only; run the demo as root" >&2
  exit 2
fi
if [ ! -c /dev/fuse ]; then
  echo "run_demo.sh: /dev/fuse is missing; the device stand-in cannot run" >&2
  exit 2
fi

DIR=${QIV_MONITOR_DEMO_DIR:-$BUILD/monitor-demo}
# Only a folder this script made (or an empty one) is replaced.
if [ -e "$DIR" ] || [ -L "$DIR" ]; then
  if [ -d "$DIR" ] && [ ! -L "$DIR" ] && [ -f "$DIR/qivmonitor.conf" ] && [ -f "$DIR/applications.setup" ]; then
    rm -rf "$DIR"
  elif [ ! -d "$DIR" ] || [ -L "$DIR" ] || [ -n "$(ls -A "$DIR")" ]; then
    echo "run_demo.sh: $DIR exists and is not a demo folder; it is left alone" >&2
    exit 2
  fi
fi
umask 022
mkdir -p "$DIR/files" "$DIR/quarantine" "$DIR/sim/mnt"
DIR=$(cd "$DIR" && pwd)

# The EICAR test file is made here from its two halves, so that no file of
# the repository is itself the test file.
EICAR_HEAD='X5O!P%@AP[4\PZX54(P^)7CC)7}$'
# shellcheck disable=SC2016 # the dollar signs are part of the string
EICAR_TAIL='EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
printf '%s%s' "$EICAR_HEAD" "$EICAR_TAIL" > "$DIR/files/eicar.com"
printf 'Hello, world.\n' > "$DIR/files/readme.txt"

install_trusted_key "$KEY" "$DIR/trusted.key"
cat > "$DIR/qivmonitor.conf" <<CONF
[path]
BasesPath=$BASES
TrustedKeyFile=$DIR/trusted.key
[monitor.path]
PidFile=$DIR/qivmonitor.pid
[monitor.report]
Append=no
ShowOK=yes
ReportLevel=4
ReportFileName=$DIR/report.log
[monitor.actions]
OnInfected=Move $DIR/quarantine
[monitor.options]
IncludeDirs=$DIR/files
CONF
printf '[1046]\nDEFAULTCONFIG=%s\n' "$DIR/qivmonitor.conf" > "$DIR/applications.setup"

CTL=$DIR/sim/ctl
"$SIM" --mount "$DIR/sim/mnt" --control "$CTL" &
SIM_PID=$!
stop_all() {
  if [ -f "$DIR/qivmonitor.pid" ]; then
    pid=$(cat "$DIR/qivmonitor.pid" 2>/dev/null || true)
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  fi
  kill -TERM "$SIM_PID" 2>/dev/null || true
  wait "$SIM_PID" 2>/dev/null || true
}
trap stop_all EXIT
tries=0
until [ -S "$CTL" ] && [ -e "$DIR/sim/mnt/device" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ]; then echo "run_demo.sh: the stand-in did not start" >&2; exit 2; fi
  sleep 0.1
done

export QIV_APPSETUP_PATH="$DIR/applications.setup"
export QIV_MONITOR_DEVICE="$DIR/sim/mnt/device"
export QIV_PROC_QIVMONITOR="$DIR/sim/mnt/qivmonitor" QIV_PROC_MODULES="$DIR/sim/mnt/modules"

echo "Starting qivmonitor on $BASES ..."
code=0
"$PROGRAM" -c "$DIR/qivmonitor.conf" || code=$?
if [ "$code" != 0 ]; then
  echo "qivmonitor did not start (exit code $code); its report:" >&2
  cat "$DIR/report.log" >&2 2>/dev/null || true
  exit 1
fi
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
kill -TERM "$(cat "$DIR/qivmonitor.pid")"
tries=0
while [ -e "$DIR/qivmonitor.pid" ] && [ "$tries" -lt 600 ]; do
  tries=$((tries + 1))
  sleep 0.1
done

TAB=$(printf '\t')
echo
echo "Report lines ($DIR/report.log):"
sed -n 's/^\[[^]]*\] //p' "$DIR/report.log" | grep -E "$TAB|Qivmonitor is" | sed 's/^/  /' || true
[ "$eicar" = deny ] && [ "$clean" = allow ]
