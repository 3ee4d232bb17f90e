# Shell helpers shared by the demo and the scanner benchmark (sourced).

# install_trusted_key <key> <copy>: a copy of the bases' trusted key that only
# its owner can change (the scanner refuses a key file others could change).
install_trusted_key() {
  cp "$1" "$2"
  chmod 0644 "$2"
}

# write_scanner_conf <file> <bases> <key> <report file> <report level>
#                    <append: yes|no> [backup folder]
# A qivscanner configuration: quiet console, everything checked, no cure.
write_scanner_conf() {
  {
    printf '[path]\nBasesPath=%s\nTrustedKeyFile=%s\n' "$2" "$3"
    if [ -n "${7:-}" ]; then printf '[scanner.path]\nBackupPath=%s\n' "$7"; fi
    cat <<CONF
[scanner.display]
ShowContainerResultOnly=no
ShowOk=no
ShowProgress=no
ShowObjectResultOnly=no
[scanner.report]
ShowContainerResultOnly=no
Append=$6
ShowOk=no
ReportLevel=$5
ReportFileName=$4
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
  } > "$1"
}
