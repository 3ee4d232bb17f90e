#!/bin/sh
# Scans a demonstration folder with qivscanner on the project's generated,
# signed demo bases.
#
#   scanner/demo/run_demo.sh <build folder> [qivscanner arguments...]
#
# Prepares <build folder>/scanner-demo (or $QIV_SCANNER_DEMO_DIR) afresh:
# a folder "files" holding the EICAR anti-virus test file among clean files,
# a copy of the demo bases' trusted key, a configuration naming
# <build folder>/demo/bases and that key, and the install information naming
# the configuration. Then runs qivscanner over "files" (or with the arguments
# given, for example another folder to scan), shows the findings and the
# summary, and leaves with the scanner's exit code: 0 clean, 25 infected,
# 21 warnings, 5 all cured, 50/55 bases missing/damaged (2: nothing was run).
#
# The same set-up scans any folder afterwards:
#   QIV_APPSETUP_PATH=<build>/scanner-demo/applications.setup <build>/scanner/qivscanner <folder>
# and other bases by changing BasesPath (and TrustedKeyFile, or removing it
# for bases signed with the built-in key) in <build>/scanner-demo/qivscanner.conf.
set -eu
. "$(dirname "$0")/scanner_conf.sh"

BUILD=${1:?usage: run_demo.sh <build folder> [qivscanner arguments...]}
shift
BUILD=$(cd "$BUILD" && pwd)
PROGRAM=$BUILD/scanner/qivscanner
BASES=$BUILD/demo/bases
KEY=$BUILD/demo/trusted.key
require_files run_demo.sh "$BUILD" "$PROGRAM" "$BASES/ovu.set" "$KEY"

DIR=${QIV_SCANNER_DEMO_DIR:-$BUILD/scanner-demo}
clear_demo_dir run_demo.sh "$DIR" -f qivscanner.conf -f applications.setup
umask 022
mkdir -p "$DIR/files/docs" "$DIR/backup"
DIR=$(cd "$DIR" && pwd)

write_eicar "$DIR/files/eicar.com"
printf 'Hello, world.\n' > "$DIR/files/readme.txt"
printf 'Minutes of the meeting.\nEveryone agreed.\n' > "$DIR/files/docs/minutes.txt"
printf 'name,amount\nrent,1200\nfood,300\n' > "$DIR/files/docs/budget.csv"

install_trusted_key "$KEY" "$DIR/trusted.key"
write_scanner_conf "$DIR/qivscanner.conf" "$BASES" "$DIR/trusted.key" "$DIR/report.log" 4 no "$DIR/backup"
printf '[1046]\nID=1046\nDEFAULTCONFIG=%s\n' "$DIR/qivscanner.conf" > "$DIR/applications.setup"

[ $# -gt 0 ] || set -- "$DIR/files"
code=0
QIV_APPSETUP_PATH=$DIR/applications.setup "$PROGRAM" "$@" || code=$?

# The console shows the findings as they come; the report also holds the
# summary. Both, without the report's time stamps:
if [ -f "$DIR/report.log" ]; then
  TAB=$(printf '\t')
  echo
  echo "Findings and summary ($DIR/report.log):"
  sed -n 's/^\[[^]]*\] //p' "$DIR/report.log" | grep -E "$TAB|^Scan summary:" | sed 's/^/  /' || true
fi
echo "qivscanner exit code: $code"
exit "$code"
