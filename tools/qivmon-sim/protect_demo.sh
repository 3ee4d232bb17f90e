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

BUILD=${1:?usage: protect_demo.sh <build folder>}
BUILD=$(cd "$BUILD" && pwd)
PROGRAM=$BUILD/monitor/qivmonitor
SIM=$BUILD/tools/qivmon-sim/qivmon-sim
BASES=$BUILD/demo/bases
KEY=$BUILD/demo/trusted.key
for need in "$PROGRAM" "$SIM" "$BASES/ovu.set" "$KEY"; do
  if [ ! -e "$need" ]; then
    echo "protect_demo.sh: $need is missing; build first (cmake --build $BUILD)" >&2
    exit 2
  fi
done
if [ "$(id -u)" != 0 ]; then
  echo "protect_demo.sh: fanotify and qivmonitor need root" >&2
  exit 2
fi

DIR=${QIV_FANOTIFY_DEMO_DIR:-$BUILD/fanotify-demo}
# Only a folder this script made (or an empty one) is replaced.
if [ -e "$DIR" ] || [ -L "$DIR" ]; then
  if [ -d "$DIR" ] && [ ! -L "$DIR" ] && [ -f "$DIR/qivmonitor.conf" ] && [ -d "$DIR/files" ]; then
    rm -rf "$DIR"
  elif [ ! -d "$DIR" ] || [ -L "$DIR" ] || [ -n "$(ls -A "$DIR")" ]; then
    echo "protect_demo.sh: $DIR exists and is not a demo folder; it is left alone" >&2
    exit 2
  fi
fi
umask 022
mkdir -p "$DIR/files" "$DIR/sim/mnt"
DIR=$(cd "$DIR" && pwd)
printf 'Hello, world.\n' > "$DIR/files/readme.txt"
# The EICAR test file, made outside the folder from its two halves.
EICAR_HEAD='X5O!P%@AP[4\PZX54(P^)7CC)7}$'
# shellcheck disable=SC2016 # the dollar signs are part of the string
EICAR_TAIL='EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
printf '%s%s' "$EICAR_HEAD" "$EICAR_TAIL" > "$DIR/eicar.com"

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
[monitor.options]
IncludeDirs=$DIR/files
CONF
printf '[1046]\nDEFAULTCONFIG=%s\n' "$DIR/qivmonitor.conf" > "$DIR/applications.setup"

# 1. The stand-in, marking the folder ("ready" on descriptor 3 once marked).
READY=$DIR/sim/ready
"$SIM" --mount "$DIR/sim/mnt" --control "$DIR/sim/ctl" --fanotify "$DIR/files" \
  --timeout-ms 30000 --ready-fd 3 3>"$READY" &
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
until grep -q ready "$READY" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$SIM_PID" 2>/dev/null; then
    echo "protect_demo.sh: the stand-in did not start (fanotify or FUSE refused?)" >&2
    exit 2
  fi
  sleep 0.1
done

# 2. The daemon, pointed at the stand-in.
export QIV_APPSETUP_PATH="$DIR/applications.setup"
export QIV_MONITOR_DEVICE="$DIR/sim/mnt/device"
export QIV_PROC_QIVMONITOR="$DIR/sim/mnt/qivmonitor" QIV_PROC_MODULES="$DIR/sim/mnt/modules"
code=0
"$PROGRAM" -c "$DIR/qivmonitor.conf" || code=$?
if [ "$code" != 0 ]; then
  echo "qivmonitor did not start (exit code $code); its report:" >&2
  cat "$DIR/report.log" >&2 2>/dev/null || true
  exit 1
fi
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
kill -TERM "$(cat "$DIR/qivmonitor.pid")"
tries=0
while [ -e "$DIR/qivmonitor.pid" ] && [ "$tries" -lt 600 ]; do
  tries=$((tries + 1))
  sleep 0.1
done
kill -TERM "$SIM_PID" 2>/dev/null || true
wait "$SIM_PID" 2>/dev/null || true
trap - EXIT

TAB=$(printf '\t')
echo
echo "Report lines ($DIR/report.log):"
sed -n 's/^\[[^]]*\] //p' "$DIR/report.log" | grep -E "$TAB" | sed 's/^/  /' || true
[ "$refused" = yes ] && [ "$read_ok" = yes ]
