#!/bin/sh
# HTTP downloads of upd-fetch (the updater's transfer session and HTTP
# facility) against plain curl, the floor, from a local nginx: one file of
# 100 MiB and 1000 small files (1 to 8 KiB), directly and through squid. Each
# figure is the best of RUNS runs (default 3); the connections are those
# nginx saw (its access log names each answer's connection) in the last run.
# Figures are printed, not checked.
#
#   [RUNS=n] http_bench.sh <build folder> [work folder]
#
# Needs nginx, squid, curl, python3 and the build's upd-fetch (test builds).
set -eu
BUILD=${1:?usage: http_bench.sh <build folder> [work folder]}
BUILD=$(cd "$BUILD" && pwd)
RUNS=${RUNS:-3}
FETCH=$BUILD/tools/upd-fetch/upd-fetch
[ -x "$FETCH" ] || { echo "no $FETCH: build target upd-fetch" >&2; exit 1; }
for p in /usr/sbin/nginx /usr/sbin/squid /usr/bin/curl /usr/bin/python3; do
  [ -x "$p" ] || { echo "$p is missing" >&2; exit 1; }
done
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY || true

WORK=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/http-bench-XXXXXX")
chmod 755 "$WORK"
NGINX_PID=
SQUID_PID=
cleanup() {
  [ -n "$SQUID_PID" ] && kill "$SQUID_PID" 2>/dev/null && wait "$SQUID_PID" 2>/dev/null
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

. "$(dirname "$0")/bench_lib.sh"

# The served files.
mkdir -p "$WORK/nginx" "$WORK/squid"
make_served_files "$WORK/www"

NGINX_PORT=$(free_port)
start_nginx "$WORK/nginx" "  log_format qiv '\$connection \$connection_requests \"\$request\" \$status \$body_bytes_sent';
  access_log $WORK/nginx/access.log qiv;" "  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
  }"
wait_accepting "$NGINX_PORT"

SQUID_PORT=$(free_port)
[ "$(id -u)" = 0 ] && chown proxy "$WORK/squid"
cat > "$WORK/squid/squid.conf" <<CONF
http_port 127.0.0.1:$SQUID_PORT
http_access allow localhost
http_access deny all
cache deny all
cache_mem 8 MB
pid_filename $WORK/squid/squid.pid
access_log none
cache_log $WORK/squid/cache.log
cache_store_log none
coredump_dir $WORK/squid
netdb_filename none
shutdown_lifetime 0 seconds
CONF
/usr/sbin/squid -N -n "httpbench$SQUID_PORT" -f "$WORK/squid/squid.conf" &
SQUID_PID=$!
wait_accepting "$SQUID_PORT"

URL=http://127.0.0.1:$NGINX_PORT/
now_ns() { date +%s%N; }
log_lines() { wc -l < "$WORK/nginx/access.log"; }

# run_case <name> <command...>: best wall time of RUNS runs into a fresh
# folder $OUT; prints the time and the connections nginx saw in the last run.
run_case() {
  name=$1
  shift
  best=
  r=0
  while [ $r -lt "$RUNS" ]; do
    rm -rf "$WORK/out"
    mkdir -p "$WORK/out"
    before=$(log_lines)
    t0=$(now_ns)
    "$@" > "$WORK/last.out" 2> "$WORK/last.err" || true
    t1=$(now_ns)
    d=$((t1 - t0))
    if [ -z "$best" ] || [ $d -lt "$best" ]; then best=$d; fi
    r=$((r + 1))
  done
  sleep 0.2  # nginx logs an answer once it has gone
  connections=$(tail -n +"$((before + 1))" "$WORK/nginx/access.log" | awk '{ print $1 }' | sort -u | wc -l)
  answers=$(($(log_lines) - before))
  awk -v n="$name" -v s="$best" -v c="$connections" -v a="$answers" 'BEGIN {
    printf "%-31s %9.3f %12d %8d\n", n, s / 1e9, c, a }'
}

fetch_small() { "$FETCH" "$@" $(for f in $SMALL_FILES; do printf 'small/%s ' "$f"; done); }
curl_small() {
  for f in $SMALL_FILES; do printf 'url = "%ssmall/%s"\noutput = "%s/out/%s"\n' "$URL" "$f" "$WORK" "$f"; done > "$WORK/curl.cfg"
  /usr/bin/curl -s -f "$@" -K "$WORK/curl.cfg"
}

printf '%-31s %9s %12s %8s\n' case seconds connections answers
run_case "curl big" /usr/bin/curl -s -f -o "$WORK/out/big.vrz" "${URL}big.vrz"
run_case "upd-fetch big" "$FETCH" "$URL" "$WORK/out" big.vrz
run_case "curl big via squid" /usr/bin/curl -s -f -x "127.0.0.1:$SQUID_PORT" -o "$WORK/out/big.vrz" "${URL}big.vrz"
run_case "upd-fetch big via squid" "$FETCH" -x "127.0.0.1:$SQUID_PORT" "$URL" "$WORK/out" big.vrz
run_case "curl 1000 small" curl_small
run_case "upd-fetch 1000 small" fetch_small "$URL" "$WORK/out"
run_case "curl 1000 small via squid" curl_small -x "127.0.0.1:$SQUID_PORT"
run_case "upd-fetch 1000 small via squid" fetch_small -x "127.0.0.1:$SQUID_PORT" "$URL" "$WORK/out"
cmp -s "$WORK/out/s0999.vrz" "$WORK/www/small/s0999.vrz" || echo "warning: the last small file differs" >&2
