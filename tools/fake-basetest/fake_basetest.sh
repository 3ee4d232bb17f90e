#!/bin/sh
# Stand-in of the bases test program, for the broker's and the updater's
# tests.
#
#   fake_basetest.sh BASES_FOLDER                   (the broker's call)
#   fake_basetest.sh NEW_BASES_FOLDER BASES_FOLDER  (the updater's call)
#
# Reads the file named by $QIV_FAKE_BASETEST: its first line is the mode, the
# rest is printed as it is.
#   print   print the rest and end (0)
#   flood   print the rest, then 200000 more bytes, and end
#   hang    print the rest, then keep standard output open without ending
#   exit N  print the rest and end with N
#   kill    print the rest and die by SIGKILL
#   wait    print the rest, make $QIV_FAKE_BASETEST.ready, then wait without
#           end; SIGTERM appends "TERM" to $QIV_FAKE_BASETEST.signals and
#           ends it (143)
# Each run appends "PID ARGUMENTS" to $QIV_FAKE_BASETEST.runs and writes its
# arguments, one a line, to $QIV_FAKE_BASETEST.args. Without
# $QIV_FAKE_BASETEST it prints nothing and ends with 0.
[ -n "$QIV_FAKE_BASETEST" ] || exit 0
printf '%s\n' "$@" > "$QIV_FAKE_BASETEST.args"
echo "$$ $*" >> "$QIV_FAKE_BASETEST.runs"
mode=$(head -n 1 "$QIV_FAKE_BASETEST")
tail -n +2 "$QIV_FAKE_BASETEST"
case "$mode" in
    flood) head -c 200000 /dev/zero | tr '\0' 'x' ;;
    hang) exec sleep 3600 ;;
    "exit "*) exit "${mode#exit }" ;;
    kill) kill -KILL $$ ;;
    wait)
        trap 'echo TERM >> "$QIV_FAKE_BASETEST.signals"; exit 143' TERM
        : > "$QIV_FAKE_BASETEST.ready"
        while :; do sleep 1; done ;;
esac
exit 0
