#!/bin/sh
# Makes a demonstration set-up for qivscanner in a folder: stand-in bases
# (the EICAR test signature, a curable, a warning and a suspicious test
# signature), a demo folder holding the EICAR test file among clean files,
# a configuration and install information naming it.
#
#   make_demo.sh <folder>
#   QIV_APPSETUP_PATH=<folder>/applications.setup qivscanner <folder>/demo
set -eu
DIR=$(mkdir -p "${1:?usage: make_demo.sh <folder>}" && cd "$1" && pwd)
mkdir -p "$DIR/bases" "$DIR/demo/docs" "$DIR/backup"

hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
EICAR='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
CURABLE='QIV-CURABLE-TEST-SIGNATURE'
{
  echo "QIVSTANDIN 1"
  echo "date $(date +%Y-%m-%d)"
  echo "infected EICAR-Test-File $(hex "$EICAR")"
  echo "curable Curable-Test $(hex "$CURABLE")"
  echo "warning Warning-Test $(hex 'QIV-WARNING-TEST-SIGNATURE')"
  echo "suspicious Suspicious-Test $(hex 'QIV-SUSPICIOUS-TEST-SIGNATURE')"
} > "$DIR/bases/standin.bases"

printf '%s' "$EICAR" > "$DIR/demo/eicar.com"
printf 'Hello, world.\n' > "$DIR/demo/readme.txt"
printf 'Minutes of the meeting.\n' > "$DIR/demo/docs/minutes.txt"
printf 'before %s after\n' "$CURABLE" > "$DIR/demo/docs/curable.bin"

cat > "$DIR/qivscanner.conf" <<CONF
[path]
BasesPath=$DIR/bases
[scanner.path]
BackupPath=$DIR/backup
[scanner.display]
ShowContainerResultOnly=no
ShowOk=no
ShowProgress=no
ShowObjectResultOnly=no
[scanner.report]
ShowContainerResultOnly=no
Append=no
ShowOk=no
ReportLevel=4
ReportFileName=$DIR/report.log
ShowObjectResultOnly=no
[scanner.options]
SelfExtArchives=yes
Packed=yes
Archives=yes
MailBases=yes
MailPlain=yes
Cure=no
LocalFS=no
Heuristic=yes
Recursion=yes
[locale]
DateFormat=%d-%m-%Y
TimeFormat=%H:%M:%S
CONF
printf '[1046]\nDEFAULTCONFIG=%s\n' "$DIR/qivscanner.conf" > "$DIR/applications.setup"
echo "$DIR"
