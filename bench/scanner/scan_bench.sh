#!/bin/sh
# Files per second of qivscanner against a plain reader (the floor: open, read
# whole, close, one thread) over generated corpora, all on a warm page cache:
#   many   2000 files of 64 KiB
#   small  20000 files of 1 to 4 KiB
#   empty  an empty folder (start-up time)
#   big    one file of 256 MiB (only with BIG=1)
# Each figure is the best of RUNS runs (default 3), which on a shared machine
# is the steadiest. With BASELINE set to a folder holding an older build's
# qivscanner, bases/ and trusted.key, that scanner runs over the same corpora
# in the same run, for a before/after comparison.
#
#   [BASELINE=dir] [RUNS=n] [BIG=1] scan_bench.sh <build folder> [work folder]
#
# Needs the shell, awk, date with %N and the build's qiv_bench_corpus.
set -eu
. "$(dirname "$0")/../../scanner/demo/scanner_conf.sh"

BUILD=${1:?usage: scan_bench.sh <build folder> [work folder]}
BUILD=$(cd "$BUILD" && pwd)
RUNS=${RUNS:-3}
CORPUS_TOOL=$BUILD/bench/scanner/qiv_bench_corpus
[ -x "$CORPUS_TOOL" ] || { echo "no $CORPUS_TOOL: build target qiv_bench_corpus" >&2; exit 1; }
WORK=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/qivscanner-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

# setup_scanner <name> <qivscanner> <bases> <trusted key>
setup_scanner() {
  mkdir -p "$WORK/$1"
  install_trusted_key "$4" "$WORK/$1/trusted.key"
  write_scanner_conf "$WORK/$1/main.conf" "$3" "$WORK/$1/trusted.key" "$WORK/$1/report.log" 3 no
  ln -s "$2" "$WORK/$1/qivscanner"
}
setup_scanner current "$BUILD/scanner/qivscanner" "$BUILD/demo/bases" "$BUILD/demo/trusted.key"
SCANNERS=current
if [ -n "${BASELINE:-}" ]; then
  B=$(cd "$BASELINE" && pwd)
  setup_scanner baseline "$B/qivscanner" "$B/bases" "$B/trusted.key"
  SCANNERS="baseline current"
fi

mkdir -p "$WORK/empty"
"$CORPUS_TOOL" make "$WORK/many" 2000 65536 65536
"$CORPUS_TOOL" make "$WORK/small" 20000 1024 4096
CORPORA="empty many small"
if [ "${BIG:-0}" = 1 ]; then
  "$CORPUS_TOOL" make "$WORK/big" 1 268435456 268435456
  CORPORA="$CORPORA big"
fi

now_ns() { date +%s%N; }

# best_of <command...>: the shortest wall time of RUNS runs, in seconds.
best_of() {
  best=
  r=0
  while [ $r -lt "$RUNS" ]; do
    t0=$(now_ns)
    "$@" > /dev/null 2>&1 || true
    t1=$(now_ns)
    d=$((t1 - t0))
    if [ -z "$best" ] || [ $d -lt "$best" ]; then best=$d; fi
    r=$((r + 1))
  done
  awk -v d="$best" 'BEGIN { printf "%.4f", d / 1e9 }'
}

printf '%-7s %-9s %7s %9s %10s %9s\n' corpus program files seconds files/s x-floor
for corpus in $CORPORA; do
  files=$(find "$WORK/$corpus" -type f | wc -l)
  "$CORPUS_TOOL" read "$WORK/$corpus" > /dev/null  # warms the page cache
  floor=$(best_of "$CORPUS_TOOL" read "$WORK/$corpus")
  awk -v c="$corpus" -v f="$files" -v s="$floor" 'BEGIN {
    printf "%-7s %-9s %7d %9.4f %10.0f %9.2f\n", c, "floor", f, s, f / s, 1 }'
  for s in $SCANNERS; do
    secs=$(best_of "$WORK/$s/qivscanner" -q -c "$WORK/$s/main.conf" "$WORK/$corpus")
    awk -v c="$corpus" -v p="$s" -v f="$files" -v s="$secs" -v fl="$floor" 'BEGIN {
      printf "%-7s %-9s %7d %9.4f %10.0f %9.2f\n", c, p, f, s, f / s, s / fl }'
  done
done
