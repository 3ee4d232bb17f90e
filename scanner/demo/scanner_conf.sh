# Shell helpers shared by the demos and the scanner benchmark (sourced).

# require_files <script> <build folder> <file>...: leaves (exit 2) naming the
# first file that is missing.
require_files() {
  _rf_script=$1
  _rf_build=$2
  shift 2
  for _rf_need in "$@"; do
    if [ ! -e "$_rf_need" ]; then
      echo "$_rf_script: $_rf_need is missing; build first (cmake --build $_rf_build)" >&2
      exit 2
    fi
  done
}

# clear_demo_dir <script> <folder> <test> <name> [<test> <name>...]: removes
# <folder> when it is a folder a demo made (each "test <folder>/<name>" holds,
# e.g. -f qivmonitor.conf) and leaves (exit 2) when it is anything but that or
# an empty folder. Only a folder the demo made (or an empty one) is replaced.
clear_demo_dir() {
  _cd_script=$1
  _cd_dir=$2
  shift 2
  if [ -e "$_cd_dir" ] || [ -L "$_cd_dir" ]; then
    _cd_ours=no
    if [ -d "$_cd_dir" ] && [ ! -L "$_cd_dir" ]; then
      _cd_ours=yes
      while [ $# -gt 1 ]; do
        test "$1" "$_cd_dir/$2" || _cd_ours=no
        shift 2
      done
    fi
    if [ "$_cd_ours" = yes ]; then
      rm -rf "$_cd_dir"
    elif [ ! -d "$_cd_dir" ] || [ -L "$_cd_dir" ] || [ -n "$(ls -A "$_cd_dir")" ]; then
      echo "$_cd_script: $_cd_dir exists and is not a demo folder; it is left alone" >&2
      exit 2
    fi
  fi
}

# write_eicar <file>: the EICAR anti-virus test file, made from its two halves
# so that no file of the repository is itself the test file.
write_eicar() {
  _we_head='X5O!P%@AP[4\PZX54(P^)7CC)7}$'
  # shellcheck disable=SC2016 # the dollar signs are part of the string
  _we_tail='EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
  printf '%s%s' "$_we_head" "$_we_tail" > "$1"
}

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
