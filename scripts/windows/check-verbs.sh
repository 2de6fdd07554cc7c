#!/usr/bin/env bash
# Checks the installer's right-click entry in Explorer under Wine (called by test.sh, with
# wine-env.sh's environment): "present" after an install, each of the four workbook types and
# folders running the installed travik.exe with the chosen item; "absent" after an uninstall.
set -euo pipefail
want=${1:?present or absent}
command_of() {
  "$WINE" reg query "HKLM\\Software\\Classes\\$1\\shell\\Travik\\command" /ve 2>/dev/null |
    tr -d '\r' | sed -n 's/.*REG_SZ[[:space:]]*//p' || true
}
status=0
for class in 'SystemFileAssociations\.xlsx' 'SystemFileAssociations\.xlsm' \
             'SystemFileAssociations\.xltx' 'SystemFileAssociations\.xltm' 'Directory'; do
  got=$(command_of "$class")
  if [[ $want == present ]]; then
    if [[ $got == '"C:\Program Files\Travik\travik.exe" "%1"' ]]; then
      echo "   $class: $got"
    else
      echo "right-click entry for $class: '$got'" >&2
      status=1
    fi
  elif [[ -n $got ]]; then
    echo "right-click entry for $class left behind: $got" >&2
    status=1
  fi
done
if [[ $want == absent && $status == 0 ]]; then
  echo "   right-click entries removed"
fi
exit $status
