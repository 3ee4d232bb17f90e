#!/bin/sh
# FTP downloads (passive) of upd-fetch (the updater's transfer session and
# FTP transport) against plain curl, the floor, from a local vsftpd: the
# files of http_bench.sh, one of 100 MiB and 1000 small ones (1 to 8 KiB).
# Each figure is the best of RUNS runs (default 3), with the control
# connections vsftpd saw in the last run. Figures are printed, not checked.
#
#   [RUNS=n] ftp_bench.sh <build folder> [work folder]
#
# Needs vsftpd, curl, python3 and the build's upd-fetch (test builds).
set -eu
BUILD=${1:?usage: ftp_bench.sh <build folder> [work folder]}
BUILD=$(cd "$BUILD" && pwd)
RUNS=${RUNS:-3}
FETCH=$BUILD/tools/upd-fetch/upd-fetch
[ -x "$FETCH" ] || { echo "no $FETCH: build target upd-fetch" >&2; exit 1; }
for p in /usr/sbin/vsftpd /usr/bin/curl /usr/bin/python3; do
  [ -x "$p" ] || { echo "$p is missing" >&2; exit 1; }
done
unset ftp_proxy FTP_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY || true

WORK=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/ftp-bench-XXXXXX")
chmod 755 "$WORK"
VSFTPD_PID=
cleanup() {
  [ -n "$VSFTPD_PID" ] && kill "$VSFTPD_PID" 2>/dev/null && wait "$VSFTPD_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

. "$(dirname "$0")/bench_lib.sh"

# The served files, as http_bench.sh makes them.
mkdir -p "$WORK/vsftpd/empty"
chmod 755 "$WORK/vsftpd" "$WORK/vsftpd/empty"
make_served_files "$WORK/www"

PORT=$(free_port)
LAUNCH=
[ "$(id -u)" = 0 ] || LAUNCH="run_as_launching_user=YES"
cat > "$WORK/vsftpd/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$PORT
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$WORK/www
local_enable=NO
write_enable=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
connect_from_port_20=NO
secure_chroot_dir=$WORK/vsftpd/empty
max_per_ip=0
xferlog_enable=YES
vsftpd_log_file=$WORK/vsftpd/vsftpd.log
$LAUNCH
CONF
/usr/sbin/vsftpd "$WORK/vsftpd/vsftpd.conf" &
VSFTPD_PID=$!
wait_accepting "$PORT"

URL=ftp://127.0.0.1:$PORT/
now_ns() { date +%s%N; }
log_connections() { grep -c 'CONNECT' "$WORK/vsftpd/vsftpd.log" 2>/dev/null || true; }

run_case() {
  name=$1
  shift
  best=
  r=0
  while [ $r -lt "$RUNS" ]; do
    rm -rf "$WORK/out"
    mkdir -p "$WORK/out"
    before=$(log_connections)
    t0=$(now_ns)
    "$@" > "$WORK/last.out" 2> "$WORK/last.err" || true
    t1=$(now_ns)
    d=$((t1 - t0))
    if [ -z "$best" ] || [ $d -lt "$best" ]; then best=$d; fi
    r=$((r + 1))
  done
  connections=$(($(log_connections) - before))
  awk -v n="$name" -v s="$best" -v c="$connections" 'BEGIN {
    printf "%-24s %9.3f %12d\n", n, s / 1e9, c }'
}

fetch_small() { "$FETCH" "$@" $(for f in $SMALL_FILES; do printf 'small/%s ' "$f"; done); }
curl_small() {
  for f in $SMALL_FILES; do printf 'url = "%ssmall/%s"\noutput = "%s/out/%s"\n' "$URL" "$f" "$WORK" "$f"; done > "$WORK/curl.cfg"
  /usr/bin/curl -s -f "$@" -K "$WORK/curl.cfg"
}

printf '%-24s %9s %12s\n' case seconds connections
run_case "curl big" /usr/bin/curl -s -f -o "$WORK/out/big.vrz" "${URL}big.vrz"
run_case "upd-fetch big" "$FETCH" "$URL" "$WORK/out/" big.vrz
run_case "curl 1000 small" curl_small
run_case "upd-fetch 1000 small" fetch_small "$URL" "$WORK/out/"
cmp -s "$WORK/out/s0999.vrz" "$WORK/www/small/s0999.vrz" || echo "warning: the last small file differs" >&2
