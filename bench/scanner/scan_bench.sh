#!/bin/sh
# Wall time of qivscanner against the floor over generated corpora, all on a
# warm page cache:
#   start  "qivscanner -v" (start-up alone; the floor has no row)
#   empty  an empty folder (start-up and loading the bases)
#   many   2000 files of 64 KiB
#   small  20000 files of 1 to 4 KiB
#   big    one file of 256 MiB (only with BIG=1)
# The floor is qiv_scan_floor: per regular file open, status, the first 64 KiB
# read, close, one thread. The programs of a row run in turn, RUNS times
# (default 7), and each figure is the median, so that a shared, busy machine
# slows all of them alike. Beside the wall time each row gives the processor
# time (user and system, all threads; the median of the runs) and its ratio
# to the floor's, so that a gain from overlapping work shows apart from a
# gain from less work. With BASELINE set to a folder holding an older
# build's qivscanner, bases/ and trusted.key, that scanner runs in the same
# rounds, for a before/after comparison. Where clamscan is installed it runs
# too ("clamscan --version" for start-up; the folders only with PEER_DB naming
# a database for its -d); it is no dependency of the project.
#
#   [BASELINE=dir] [RUNS=n] [BIG=1] [PEER_DB=file] scan_bench.sh <build folder> [work folder]
#
# Needs the shell, awk, sort and the build's qiv_bench_corpus
# and qiv_scan_floor.
set -eu
. "$(dirname "$0")/../../scanner/demo/scanner_conf.sh"

BUILD=${1:?usage: scan_bench.sh <build folder> [work folder]}
BUILD=$(cd "$BUILD" && pwd)
RUNS=${RUNS:-7}
CORPUS_TOOL=$BUILD/bench/scanner/qiv_bench_corpus
FLOOR=$BUILD/bench/scanner/qiv_scan_floor
for tool in "$CORPUS_TOOL" "$FLOOR"; do
  [ -x "$tool" ] || { echo "no $tool: build targets qiv_bench_corpus and qiv_scan_floor" >&2; exit 1; }
done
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

# median <program> <field>: the median of a field of the program's runs in
# $WORK/times, in seconds.
median() {
  awk -v p="$1" -v f="$2" '$1 == p { print $f }' "$WORK/times" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.4f", v[int((NR + 1) / 2)] / 1e9 }'
}

# command_of <program> <corpus>: the command line of a program on a corpus
# (empty when the program has no row for it), in $cmd.
command_of() {
  cmd=
  case $1 in
    floor) [ "$2" = start ] || cmd="$FLOOR $WORK/$2" ;;
    peer)
      if [ "$2" = start ]; then
        cmd="$PEER --version"
      elif [ -n "${PEER_DB:-}" ]; then
        cmd="$PEER --no-summary -d $PEER_DB -r $WORK/$2"
      fi ;;
    *)
      if [ "$2" = start ]; then
        cmd="$WORK/$1/qivscanner -v"
      else
        cmd="$WORK/$1/qivscanner -q -c $WORK/$1/main.conf $WORK/$2"
      fi ;;
  esac
}

PROGRAMS="floor $SCANNERS"
PEER=$(command -v clamscan || true)
[ -n "$PEER" ] && PROGRAMS="$PROGRAMS peer"

printf '%-7s %-9s %7s %9s %10s %9s %9s %9s\n' corpus program files seconds files/s x-floor \
  cpu-s cpu-x
for corpus in start $CORPORA; do
  files=0
  if [ "$corpus" != start ]; then
    files=$(find "$WORK/$corpus" -type f | wc -l)
    "$CORPUS_TOOL" read "$WORK/$corpus" > /dev/null  # warms the page cache
  fi
  : > "$WORK/times"
  r=0
  while [ $r -lt "$RUNS" ]; do
    for p in $PROGRAMS; do
      command_of "$p" "$corpus"
      [ -n "$cmd" ] || continue
      # shellcheck disable=SC2086 # the command line is split on purpose
      set -- $cmd
      prog=$(command -v "$1")
      shift
      # "<program> <wall ns> <processor ns>"
      echo "$p $("$CORPUS_TOOL" time "$prog" "$@")" >> "$WORK/times"
    done
    r=$((r + 1))
  done
  floor=
  floor_cpu=
  for p in $PROGRAMS; do
    secs=$(median "$p" 2)
    [ -n "$secs" ] || continue
    cpu=$(median "$p" 3)
    if [ "$p" = floor ]; then
      floor=$secs
      floor_cpu=$cpu
    fi
    awk -v c="$corpus" -v p="$p" -v f="$files" -v s="$secs" -v fl="${floor:-0}" \
        -v u="$cpu" -v fu="${floor_cpu:-0}" 'BEGIN {
      rate = f > 0 ? sprintf("%10.0f", f / s) : sprintf("%10s", "-")
      ratio = fl > 0 ? sprintf("%9.2f", s / fl) : sprintf("%9s", "-")
      cratio = fu > 0 ? sprintf("%9.2f", u / fu) : sprintf("%9s", "-")
      printf "%-7s %-9s %7d %9.4f %s %s %9.4f %s\n", c, p, f, s, rate, ratio, u, cratio }'
  done
done
