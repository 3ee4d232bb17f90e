#!/bin/sh
# The README's demo: the EICAR file among clean files is found, the findings
# and the summary are shown, and the demo ends with the scanner's code 25.
#   demo_test.sh <run_demo.sh> <build folder>
set -u
out=$("$1" "$2" 2>&1)
code=$?
printf '%s\n' "$out"
fail() { echo "demo_test: $1" >&2; exit 1; }
[ "$code" -eq 25 ] || fail "exit code $code, expected 25"
printf '%s\n' "$out" | grep -q "files/eicar.com$(printf '\t')INFECTED$(printf '\t')EICAR-Test-File" ||
  fail "no INFECTED finding for eicar.com"
printf '%s\n' "$out" | grep -q '^  Scan summary: Files=4 Folders=1 Archives=0 Packed=0 Infected=1 ' ||
  fail "no summary of 4 files with 1 infected"
