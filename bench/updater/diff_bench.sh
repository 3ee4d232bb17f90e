#!/bin/sh
# An update of COUNT AVC bases of SIZE bytes unpacked (default 50 of 1 MiB:
# 50 MiB; their blocks are stored packed) from version 1 to version 2 by upd-run from a local nginx, once by differences
# (the ".dif" sets of the indexes and one difference file per base) and once
# by whole files, each into a copy of the same installed version 1 with an
# empty working folder. Prints the bytes nginx sent and the best time of
# RUNS runs (default 3) of each; figures are printed, not checked.
#
#   [RUNS=n] [COUNT=n] [SIZE=bytes] diff_bench.sh <build folder> [work folder]
#
# Needs nginx, python3 and the build's upd-run (test builds).
set -eu
BUILD=${1:?usage: diff_bench.sh <build folder> [work folder]}
BUILD=$(cd "$BUILD" && pwd)
RUNS=${RUNS:-3}
COUNT=${COUNT:-50}
SIZE=${SIZE:-1048576}
RUN=$BUILD/tools/upd-run/upd-run
[ -x "$RUN" ] || { echo "no $RUN: build target upd-run" >&2; exit 1; }
for p in /usr/sbin/nginx /usr/bin/python3; do
  [ -x "$p" ] || { echo "$p is missing" >&2; exit 1; }
done
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY || true
HERE=$(cd "$(dirname "$0")" && pwd)
QIVGEN=$HERE/../../tools/qivgen

WORK=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/diff-bench-XXXXXX")
chmod 755 "$WORK"
NGINX_PID=
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

. "$HERE/bench_lib.sh"

mkdir -p "$WORK/keys" "$WORK/nginx"
PYTHONPATH=$QIVGEN PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m qivgen keygen \
  "Difference benchmark test key of the source" "$WORK/keys/private.json" \
  "$WORK/keys/trusted.key" --text
PYTHONPATH=$QIVGEN PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 \
  "$HERE/make_diff_bench_source.py" "$WORK/www" "$WORK/keys/private.json" "$COUNT" "$SIZE"
chmod -R a+rX "$WORK/www"

WHOLE_PORT=$(free_port)
DIFF_PORT=$(free_port)
start_nginx "$WORK/nginx" "  log_format sent '\$body_bytes_sent';" "  server {
    listen 127.0.0.1:$WHOLE_PORT;
    root $WORK/www/whole;
    access_log $WORK/nginx/whole.log sent;
  }
  server {
    listen 127.0.0.1:$DIFF_PORT;
    root $WORK/www/diff;
    access_log $WORK/nginx/diff.log sent;
  }"
wait_accepting "$WHOLE_PORT"
wait_accepting "$DIFF_PORT"


# Runs upd-run into $WORK/data from $1 (working folder $WORK/work).
run() {
  code=0
  "$RUN" -d "$WORK/data" -w "$WORK/work" -s "$1" -k "$WORK/keys/trusted.key" \
    > "$WORK/run.out" 2>&1 || code=$?
  if [ "$code" != 0 ]; then
    echo "upd-run failed with $code:" >&2
    tail -5 "$WORK/run.out" >&2
    exit 1
  fi
}

# Version 1, installed once from the folder and copied before every update.
run "$WORK/www/v1/"
mv "$WORK/data" "$WORK/installed"
rm -rf "$WORK/work"

# One update from version 1 to 2 from the server of port $1 whose access log
# is $2; prints its seconds and leaves the bytes sent in $WORK/bytes.
update_once() {
  rm -rf "$WORK/data" "$WORK/work"
  cp -a "$WORK/installed" "$WORK/data"
  : > "$WORK/nginx/$2.log"
  start=$(now)
  run "http://127.0.0.1:$1/"
  end=$(now)
  grep -q '^result 0 ' "$WORK/run.out" || { echo "no update:" >&2; tail -3 "$WORK/run.out" >&2; exit 1; }
  awk '{ s += $1 } END { print s }' "$WORK/nginx/$2.log" > "$WORK/bytes"
  elapsed "$start" "$end"
}

diff_times= whole_times=
i=0
while [ "$i" -lt "$RUNS" ]; do
  diff_times="$diff_times $(update_once "$DIFF_PORT" diff)"
  diff_bytes=$(cat "$WORK/bytes")
  cmp -s "$WORK/data/bases/base000.avc" "$WORK/www/whole/bases/base000.avc" ||
    { echo "the differences did not give version 2" >&2; exit 1; }
  whole_times="$whole_times $(update_once "$WHOLE_PORT" whole)"
  whole_bytes=$(cat "$WORK/bytes")
  i=$((i + 1))
done
stored=$(du -cb "$WORK"/www/whole/bases/base*.avc | tail -1 | cut -f1)
echo "update of $COUNT AVC bases of $SIZE bytes unpacked ($stored bytes stored) from version 1 to 2 from nginx, best of $RUNS:"
echo "  by differences: $diff_bytes bytes sent, $(best $diff_times) s"
echo "  by whole files: $whole_bytes bytes sent, $(best $whole_times) s"
