#!/bin/sh
# Throughput of qivscanner over generated corpora: 2000 files of 64 KiB,
# 20000 small files and one file of 256 MiB. Prints files per second, MB/s
# and peak memory for each, scanning with the demo bases of a build folder.
# Needs only the shell, dd, awk and /usr/bin/time.
#
#   scan_bench.sh <build folder> [work folder]
set -eu
. "$(dirname "$0")/../../scanner/demo/scanner_conf.sh"

BUILD=${1:?usage: scan_bench.sh <build folder> [work folder]}
BUILD=$(cd "$BUILD" && pwd)
SCANNER=$BUILD/scanner/qivscanner
WORK=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/qivscanner-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

mkdir -p "$WORK/many" "$WORK/small" "$WORK/big"
install_trusted_key "$BUILD/demo/trusted.key" "$WORK/trusted.key"
write_scanner_conf "$WORK/main.conf" "$BUILD/demo/bases" "$WORK/trusted.key" "$WORK/report.log" 3 yes

dd if=/dev/urandom of="$WORK/seed" bs=65536 count=1 2>/dev/null
i=0
while [ $i -lt 2000 ]; do cp "$WORK/seed" "$WORK/many/f$i"; i=$((i + 1)); done
i=0
while [ $i -lt 20000 ]; do echo "small file $i" > "$WORK/small/s$i"; i=$((i + 1)); done
dd if=/dev/urandom of="$WORK/big/big.bin" bs=1048576 count=256 2>/dev/null

printf '%-22s %8s %10s %10s %10s %12s\n' corpus files seconds files/s MB/s peak-KiB
for corpus in many small big; do
  bytes=$(du -sb "$WORK/$corpus" | awk '{print $1}')
  files=$(find "$WORK/$corpus" -type f | wc -l)
  /usr/bin/time -f "%e %M" -o "$WORK/time.txt" \
    "$SCANNER" -q -c "$WORK/main.conf" "$WORK/$corpus" || true
  read -r secs peak < "$WORK/time.txt"
  awk -v c="$corpus" -v f="$files" -v s="$secs" -v b="$bytes" -v p="$peak" 'BEGIN {
    if (s <= 0) s = 0.01
    printf "%-22s %8d %10.2f %10.0f %10.1f %12d\n", c, f, s, f / s, b / 1048576 / s, p }'
done
