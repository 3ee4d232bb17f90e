# Shell steps shared by the qivmonitor demos (sourced after
# scanner/demo/scanner_conf.sh). The callers set DIR (the demo folder) and,
# once the device stand-in runs, SIM_PID.

# use_build <script> <build folder>: BUILD (made absolute), PROGRAM (the
# daemon), SIM (the device stand-in), BASES and KEY (the demo bases and their
# trusted key); leaves (exit 2) when one is missing.
use_build() {
  BUILD=$(cd "$2" && pwd)
  PROGRAM=$BUILD/monitor/qivmonitor
  SIM=$BUILD/tools/qivmon-sim/qivmon-sim
  BASES=$BUILD/demo/bases
  KEY=$BUILD/demo/trusted.key
  require_files "$1" "$BUILD" "$PROGRAM" "$SIM" "$BASES/ovu.set" "$KEY"
}

# write_monitor_conf <bases> [OnInfected action]: $DIR/qivmonitor.conf
# (report everything into $DIR/report.log, watch $DIR/files) and the install
# information $DIR/applications.setup naming it.
write_monitor_conf() {
  {
    cat <<CONF
[path]
BasesPath=$1
TrustedKeyFile=$DIR/trusted.key
[monitor.path]
PidFile=$DIR/qivmonitor.pid
[monitor.report]
Append=no
ShowOK=yes
ReportLevel=4
ReportFileName=$DIR/report.log
CONF
    if [ -n "${2:-}" ]; then printf '[monitor.actions]\nOnInfected=%s\n' "$2"; fi
    printf '[monitor.options]\nIncludeDirs=%s\n' "$DIR/files"
  } > "$DIR/qivmonitor.conf"
  printf '[1046]\nID=1046\nDEFAULTCONFIG=%s\n' "$DIR/qivmonitor.conf" > "$DIR/applications.setup"
}

# stop_all: stops the daemon (when its pid file names one) and the stand-in.
stop_all() {
  if [ -f "$DIR/qivmonitor.pid" ]; then
    pid=$(cat "$DIR/qivmonitor.pid" 2>/dev/null || true)
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  fi
  kill -TERM "$SIM_PID" 2>/dev/null || true
  wait "$SIM_PID" 2>/dev/null || true
}

# start_monitor <program>: the daemon, pointed at the stand-in mounted on
# $DIR/sim/mnt; leaves (exit 1) showing its report when it does not start.
start_monitor() {
  export QIV_APPSETUP_PATH="$DIR/applications.setup"
  export QIV_MONITOR_DEVICE="$DIR/sim/mnt/device"
  export QIV_PROC_QIVMONITOR="$DIR/sim/mnt/qivmonitor" QIV_PROC_MODULES="$DIR/sim/mnt/modules"
  code=0
  "$1" -c "$DIR/qivmonitor.conf" || code=$?
  if [ "$code" != 0 ]; then
    echo "qivmonitor did not start (exit code $code); its report:" >&2
    cat "$DIR/report.log" >&2 2>/dev/null || true
    exit 1
  fi
}

# process_running <pid>: whether the process is there and has not ended (an ended
# daemon may stay a zombie for a while when nothing reaps it).
process_running() {
  state=$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# stop_monitor: SIGTERM to the daemon, then waits (a minute at most) for it to
# end. The pid file goes before the daemon's last report line is written, so
# its removal alone does not say that the report is complete.
stop_monitor() {
  pid=$(cat "$DIR/qivmonitor.pid")
  kill -TERM "$pid"
  tries=0
  while { [ -e "$DIR/qivmonitor.pid" ] || process_running "$pid"; } && [ "$tries" -lt 600 ]; do
    tries=$((tries + 1))
    sleep 0.1
  done
}

# show_report <pattern>: the report lines matching <pattern>, without their
# time stamps.
show_report() {
  echo
  echo "Report lines ($DIR/report.log):"
  sed -n 's/^\[[^]]*\] //p' "$DIR/report.log" | grep -E "$1" | sed 's/^/  /' || true
}
