#!/bin/sh
# Stand-in of the monitor's init script for the broker's tests.
#
#   fake_monitor_initd.sh start|stop|restart
#
# Works in the folder $QIV_FAKE_INITD_DIR: appends "WORD begin TIME" to its
# "log", sleeps the seconds written in its file "sleep" (none: no sleep),
# starts or stops the stand-in monitor, and appends "WORD end TIME". The
# stand-in monitor is mwctl ($QIV_FAKE_INITD_MWCTL) as root sending the event
# "monitor_connect" and staying connected; its pid is kept in "monitor.pid".
# With $QIV_FAKE_INITD_CONFIG set, each run first copies that file (the main
# configuration the monitor would read) to "config.WORD".
dir="$QIV_FAKE_INITD_DIR"
[ -n "$dir" ] || exit 2
now() { date +%s.%N; }
echo "$1 begin $(now)" >> "$dir/log"
[ -n "$QIV_FAKE_INITD_CONFIG" ] && cat "$QIV_FAKE_INITD_CONFIG" > "$dir/config.$1"
[ -f "$dir/sleep" ] && sleep "$(cat "$dir/sleep")"
stop_monitor() {
    if [ -f "$dir/monitor.pid" ]; then
        kill "$(cat "$dir/monitor.pid")" 2>/dev/null
        rm -f "$dir/monitor.pid"
    fi
}
start_monitor() {
    "$QIV_FAKE_INITD_MWCTL" -e -n 1000000 -t 3600 monitor_connect >/dev/null 2>&1 &
    echo $! > "$dir/monitor.pid"
}
case "$1" in
    start) start_monitor ;;
    stop) stop_monitor ;;
    restart) stop_monitor; start_monitor ;;
    *) exit 2 ;;
esac
echo "$1 end $(now)" >> "$dir/log"
exit 0
