#!/bin/sh
# A whole update of 200 bases of 256 KiB (50 MiB, each signed with
# signature 5 and named in the indexes by its signature text) by upd-run
# from a local nginx and from a folder, into an empty product, against
# plain curl fetching the same files from the same nginx in one run (the
# floor: no checks, no transaction). Each figure is the best of RUNS runs
# (default 3). Figures are printed, not checked.
#
#   [RUNS=n] update_bench.sh <build folder> [work folder]
#
# Needs nginx, curl, python3 and the build's upd-run (test builds).
set -eu
BUILD=${1:?usage: update_bench.sh <build folder> [work folder]}
BUILD=$(cd "$BUILD" && pwd)
RUNS=${RUNS:-3}
RUN=$BUILD/tools/upd-run/upd-run
[ -x "$RUN" ] || { echo "no $RUN: build target upd-run" >&2; exit 1; }
for p in /usr/sbin/nginx /usr/bin/curl /usr/bin/python3; do
  [ -x "$p" ] || { echo "$p is missing" >&2; exit 1; }
done
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY || true
HERE=$(cd "$(dirname "$0")" && pwd)
QIVGEN=$HERE/../../tools/qivgen

WORK=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/update-bench-XXXXXX")
chmod 755 "$WORK"
NGINX_PID=
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

. "$HERE/bench_lib.sh"

# The source: 200 signed bases and their indexes, with a test key.
mkdir -p "$WORK/keys" "$WORK/nginx"
PYTHONPATH=$QIVGEN PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m qivgen keygen \
  "Update benchmark test key of the source" "$WORK/keys/private.json" "$WORK/keys/trusted.key" --text
PYTHONPATH=$QIVGEN PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m qivgen source \
  "$WORK/www" "$WORK/keys/private.json" --count 200 --size 262144
chmod -R a+rX "$WORK/www"

NGINX_PORT=$(free_port)
start_nginx "$WORK/nginx" "  access_log off;" "  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
  }"
wait_accepting "$NGINX_PORT"
URL=http://127.0.0.1:$NGINX_PORT


# One update into an empty product from $1; prints its seconds.
update_once() {
  rm -rf "$WORK/data" "$WORK/work"
  start=$(now)
  code=0
  "$RUN" -d "$WORK/data" -w "$WORK/work" -s "$1" -k "$WORK/keys/trusted.key" \
    > "$WORK/run.out" 2>&1 || code=$?
  end=$(now)
  if [ "$code" != 0 ]; then
    echo "upd-run failed with $code:" >&2
    tail -5 "$WORK/run.out" >&2
    exit 1
  fi
  elapsed "$start" "$end"
}

# curl fetching the indexes and the bases in one run (one connection).
curl_once() {
  rm -rf "$WORK/curl"
  mkdir -p "$WORK/curl"
  set -- "$URL/index/master.xml" -o "$WORK/curl/master.xml" "$URL/bases/bases.xml" \
    -o "$WORK/curl/bases.xml"
  for f in $(cd "$WORK/www/bases" && ls *.avc); do
    set -- "$@" "$URL/bases/$f" -o "$WORK/curl/$f"
  done
  start=$(now)
  /usr/bin/curl -sf "$@"
  end=$(now)
  elapsed "$start" "$end"
}

nginx_times= folder_times= curl_times=
i=0
while [ "$i" -lt "$RUNS" ]; do
  nginx_times="$nginx_times $(update_once "$URL/")"
  folder_times="$folder_times $(update_once "$WORK/www/")"
  curl_times="$curl_times $(curl_once)"
  i=$((i + 1))
done
echo "update of 200 files (50 MiB), best of $RUNS:"
echo "  upd-run from nginx:  $(best $nginx_times) s"
echo "  upd-run from folder: $(best $folder_times) s"
echo "  curl from nginx:     $(best $curl_times) s"
