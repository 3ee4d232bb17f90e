#!/bin/sh
# Stand-in of the bases test program for the broker's tests.
#
#   fake_basetest.sh BASES_FOLDER
#
# Reads the file named by $QIV_FAKE_BASETEST: its first line is the mode, the
# rest is printed as it is.
#   print   print the rest and end
#   flood   print the rest, then 200000 more bytes, and end
#   hang    print the rest, then keep standard output open without ending
# Each run appends "PID BASES_FOLDER" to $QIV_FAKE_BASETEST.runs. Without
# $QIV_FAKE_BASETEST it prints nothing.
[ -n "$QIV_FAKE_BASETEST" ] || exit 0
echo "$$ $*" >> "$QIV_FAKE_BASETEST.runs"
mode=$(head -n 1 "$QIV_FAKE_BASETEST")
tail -n +2 "$QIV_FAKE_BASETEST"
case "$mode" in
    flood) head -c 200000 /dev/zero | tr '\0' 'x' ;;
    hang) exec sleep 3600 ;;
esac
exit 0
