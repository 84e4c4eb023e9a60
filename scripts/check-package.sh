#!/usr/bin/env bash
# Checks the Windows download that `cpack --preset win32` made: the zip holds
# one folder named as the zip, and in it exactly the program, gputrace's own
# display library (atiadlxy.dll), gputrace-exporter with its alert rules
# (gputrace-rules.yml) and dashboard (gputrace-dashboard.json), its page
# (README.txt) and the licence (LICENSE.txt), both texts with Windows line ends; each
# program is a stripped 32-bit console executable with its manifest (run as the invoker, never
# virtualised) that imports only Windows system DLLs. The display library
# must not be among them: the program loads it at run time and reports its
# absence itself, where an import would keep the program from starting at
# all. The library is a stripped 32-bit DLL with the seven entry points that
# imports only kernel32 and the C runtime (and from advapi32 the stack
# protector's source of randomness): it looks every other system function up
# when it starts, so a Windows that lacks one still loads it. Both ask
# Windows for address space randomisation (DYNAMIC_BASE) and for no
# execution from data pages (NX_COMPAT).
# The installer beside the zip (the same name, .msi) holds the zip's files,
# byte counts alike, in [ProgramFilesFolder]gputrace\, registers
# gputrace-exporter as an automatic LocalSystem service with the flags from
# its public properties, each of them in SecureCustomProperties so that a
# managed install may pass it, starts it at the install and stops and removes
# it with the product, removes an earlier version early (the fixed
# UpgradeCode, RemoveExistingProducts before InstallInitialize), and runs
# every deferred custom action inside the script, between InstallInitialize
# and InstallFinalize, where Windows Installer accepts them.
# Usage: scripts/check-package.sh ZIP
set -euo pipefail

zip=$1
fail() {
  echo "check-package: $zip: $*" >&2
  exit 1
}
[ -f "$zip" ] || fail "no such file"

# The flags that the PE header's DllCharacteristics hold, by objdump's names.
require_hardening() {
  local name=$1 headers=$2 flag
  for flag in DYNAMIC_BASE NX_COMPAT; do
    grep -Eq "^[[:space:]]+$flag\$" <<<"$headers" ||
      fail "$name lacks $flag in its DllCharacteristics ($(grep '^DllCharacteristics' <<<"$headers"))"
  done
}

# "Extract here" in Downloads then gives a folder of its own.
top=$(basename "$zip" .zip)
outside=$(unzip -Z1 "$zip" | grep -v "^$top/" | paste -sd ' ' || true)
[ -z "$outside" ] || fail "holds '$outside' outside its one folder $top/"
entries=$(unzip -Z1 "$zip" | sed "s|^$top/||" | grep -v '^$' | LC_ALL=C sort | paste -sd ' ')
[ "$entries" = "LICENSE.txt README.txt atiadlxy.dll gputrace-dashboard.json gputrace-exporter.exe gputrace-rules.yml gputrace.exe" ] ||
  fail "holds '$entries' in $top/ instead of exactly gputrace.exe, gputrace-exporter.exe, atiadlxy.dll, gputrace-rules.yml, gputrace-dashboard.json, README.txt and LICENSE.txt"

# Notepad before Windows 10 shows a text with bare line feeds as one line.
for text in README.txt LICENSE.txt; do
  lines=$(unzip -p "$zip" "$top/$text" | wc -l)
  [ "$lines" -gt 0 ] || fail "$text is empty"
  bare=$(unzip -p "$zip" "$top/$text" | grep -cv $'\r$' || true)
  [ "$bare" -eq 0 ] || fail "$text has $bare of its $lines lines not ending in CR LF"
done

folder=$(mktemp -d /tmp/gputrace-package.XXXXXX)
trap 'rm -rf "$folder"' EXIT
unzip -q -j "$zip" "$top/gputrace.exe" "$top/gputrace-exporter.exe" "$top/atiadlxy.dll" -d "$folder"

# Each program: a 32-bit console executable, hardened, with its manifest,
# importing only Windows system DLLs, stripped.
check_program() {
  local name=$1 exe=$folder/$1 headers manifest imports dll
  # objdump refuses other architectures' executables; the format check below
  # then names the fault.
  headers=$(i686-w64-mingw32-objdump -p "$exe" 2>&1) || true

  grep -q 'file format pei-i386$' <<<"$headers" || fail "$name is not a 32-bit Windows executable"
  grep -Eq '^Subsystem[[:space:]]+00000003[[:space:]]+\(Windows CUI\)$' <<<"$headers" ||
    fail "$name is not a console program: $(grep '^Subsystem' <<<"$headers")"
  require_hardening "$name" "$headers"

  # The program's manifest is its resource 1 of type 24 (RT_MANIFEST), which
  # windres reads back as a quoted text, every quote doubled.
  manifest=$(i686-w64-mingw32-windres --input "$exe" --output-format rc 2>/dev/null |
    sed -n '/^1 24 /,/^END$/p') || true
  [ -n "$manifest" ] || fail "$name has no manifest"
  grep -q 'requestedExecutionLevel level=""asInvoker""' <<<"$manifest" ||
    fail "$name's manifest does not ask to run as the invoker"
  # Windows 10 and 11 share one identifier.
  grep -q 'supportedOS Id=""{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}""' <<<"$manifest" ||
    fail "$name's manifest does not name Windows 10 and 11 as supported"

  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
  [ -n "$imports" ] || fail "$name imports no DLL at all, which no Windows program does"
  while read -r dll; do
    case "${dll,,}" in
      kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | ucrtbase.dll | api-ms-win-*.dll) ;;
      *) fail "$name imports $dll, which is not a Windows system DLL" ;;
    esac
  done <<<"$imports"

  if i686-w64-mingw32-objdump -h "$exe" | grep -q '[[:space:]]\.debug_'; then
    fail "$name still carries debug information"
  fi
  checked+=("$name ($(stat -c %s "$exe") bytes, imports $(paste -sd ' ' <<<"$imports"))")
}
# A table of the MSI as its rows, tab-separated, without msiinfo's three
# heading lines and the CR of its line ends.
msi_table() {
  msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4
}
msi_sequence() {
  msi_table InstallExecuteSequence | awk -F '\t' -v action="$1" '$1 == action { print $3 }'
}
msi_property() {
  msi_table Property | awk -F '\t' -v name="$1" '$1 == name { print $2 }'
}
upgrade_code="{E17B8BC2-DA21-42A7-9909-838D631602DA}"
service_arguments='{--web.listen-address=[LISTEN_ADDRESS]}{ "--textfile.directory=[TEXTFILE_DIRECTORY]"}{ [EXTRA_FLAGS]}'
check_msi() {
  msi=${zip%.zip}.msi
  [ -f "$msi" ] || fail "has no installer $(basename "$msi") beside it"
  local version files sizes secure property row validate initialize finalize removal action type deferred
  version=${top#gputrace-}
  version=${version%-win32}
  [ "$(msi_property ProductVersion)" = "$version" ] ||
    fail "$(basename "$msi") is version '$(msi_property ProductVersion)', not $version"
  [ "$(msi_property UpgradeCode)" = "$upgrade_code" ] ||
    fail "$(basename "$msi")'s UpgradeCode is '$(msi_property UpgradeCode)', not the fixed $upgrade_code"
  [ -n "$(msi_property Manufacturer)" ] || fail "$(basename "$msi") names no publisher"
  [ "$(msi_property ARPNOMODIFY)" = 1 ] || fail "$(basename "$msi") offers Modify in Apps & features"

  files=$(msi_table File | cut -f 3 | LC_ALL=C sort | paste -sd ' ')
  [ "$files" = "$entries" ] || fail "$(basename "$msi") holds '$files' instead of the zip's '$entries'"
  sizes=$(msi_table File | awk -F '\t' '{ print $3 " " $4 }' | LC_ALL=C sort)
  [ "$sizes" = "$(unzip -Zl "$zip" | awk -v top="$top/" 'index($NF, top) == 1 && $NF != top {
      sub(top, "", $NF); print $NF " " $4 }' | LC_ALL=C sort)" ] ||
    fail "$(basename "$msi")'s files differ in size from the zip's: $(paste -sd ' ' <<<"$sizes")"
  [ "$(msi_table Directory | awk -F '\t' '$1 == "INSTALLDIR" { print $2 "\\" $3 }')" = 'ProgramFilesFolder\gputrace' ] ||
    fail "$(basename "$msi") does not install into [ProgramFilesFolder]gputrace"
  [ -z "$(msi_table Component | awk -F '\t' '$3 != "INSTALLDIR"')" ] ||
    fail "$(basename "$msi") installs components outside [ProgramFilesFolder]gputrace"

  secure=";$(msi_property SecureCustomProperties);"
  for property in LISTEN_ADDRESS TEXTFILE_DIRECTORY EXTRA_FLAGS ADD_FIREWALL_RULE REMOTE_ADDRESS; do
    [[ $secure == *";$property;"* ]] ||
      fail "$(basename "$msi")'s SecureCustomProperties '$secure' lacks $property, which a managed install would drop"
  done
  if [ "$(msi_property LISTEN_ADDRESS)" != :9877 ] || [ "$(msi_property ADD_FIREWALL_RULE)" != 0 ]; then
    fail "$(basename "$msi")'s defaults are LISTEN_ADDRESS='$(msi_property LISTEN_ADDRESS)' ADD_FIREWALL_RULE='$(msi_property ADD_FIREWALL_RULE)', not :9877 and 0"
  fi

  # Name, own process (16), automatic (2), normal errors (1), LocalSystem,
  # the flags, in the component of gputrace-exporter.exe.
  row=$(msi_table ServiceInstall | cut -f 2,4,5,6,9,11,12 | paste -sd '|')
  [ "$row" = "gputrace-exporter	16	2	1	LocalSystem	$service_arguments	$(msi_table File | awk -F '\t' '$3 == "gputrace-exporter.exe" { print $2 }')" ] ||
    fail "$(basename "$msi")'s ServiceInstall is '$row'"
  # Start at install (1), stop at install and removal (2 + 32), delete at
  # removal (128); wait for each.
  row=$(msi_table ServiceControl | cut -f 2,3,5 | paste -sd '|')
  [ "$row" = "gputrace-exporter	163	1" ] || fail "$(basename "$msi")'s ServiceControl is '$row'"
  row=$(msi_table Upgrade | awk -F '\t' -v code="$upgrade_code" '$1 == code && $7 == "WIX_UPGRADE_DETECTED" { print $2 "-" $3 " " $5 }')
  [ "$row" = "0.0.0-$version 768" ] ||
    fail "$(basename "$msi") has no Upgrade row that removes versions 0.0.0 to $version: '$row'"

  validate=$(msi_sequence InstallValidate)
  initialize=$(msi_sequence InstallInitialize)
  finalize=$(msi_sequence InstallFinalize)
  removal=$(msi_sequence RemoveExistingProducts)
  if ! [ "${removal:-0}" -gt "$validate" ] || ! [ "$removal" -lt "$initialize" ]; then
    fail "$(basename "$msi") removes an earlier version at '$removal', not between InstallValidate ($validate) and InstallInitialize ($initialize)"
  fi
  # A custom action's type with 0x400 (msidbCustomActionTypeInScript) set is deferred.
  while IFS=$'\t' read -r action type _; do
    if [ -z "$action" ] || ! ((type & 0x400)); then
      continue
    fi
    deferred=$(msi_sequence "$action")
    if ! [ "${deferred:-0}" -gt "$initialize" ] || ! [ "$deferred" -lt "$finalize" ]; then
      fail "$(basename "$msi")'s deferred action $action is at '$deferred', outside InstallInitialize ($initialize) to InstallFinalize ($finalize)"
    fi
  done < <(msi_table CustomAction)
}

checked=()
check_program gputrace.exe
check_program gputrace-exporter.exe

library=$folder/atiadlxy.dll
library_headers=$(i686-w64-mingw32-objdump -p "$library" 2>&1) || true
grep -q 'file format pei-i386$' <<<"$library_headers" || fail "atiadlxy.dll is not a 32-bit Windows DLL"
require_hardening atiadlxy.dll "$library_headers"
library_imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$library_headers")
while read -r dll; do
  case "${dll,,}" in
    kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll | advapi32.dll) ;;
    *) fail "atiadlxy.dll imports $dll: it must look system functions up when it starts" ;;
  esac
done <<<"$library_imports"
# From advapi32 only what the stack protector's runtime (MinGW's libssp)
# takes to make its random guard value, which every Windows has.
while read -r function; do
  case "$function" in
    CryptAcquireContextA | CryptGenRandom | CryptReleaseContext) ;;
    *) fail "atiadlxy.dll imports $function from advapi32.dll: it must look system functions up when it starts" ;;
  esac
done < <(awk '/^\tDLL Name: / { dll = tolower($3) }
  dll == "advapi32.dll" && /^\t[0-9a-f]+\t +[0-9]+ +[^ ]+$/ { print $3 }' <<<"$library_headers")
for entry_point in ADL_Main_Control_Create ADL_Main_Control_Destroy ADL_Adapter_NumberOfAdapters_Get \
  ADL_Adapter_AdapterInfo_Get ADL_Adapter_ID_Get ADL_Adapter_Active_Get ADL_Overdrive5_Temperature_Get; do
  grep -Eq "^[[:space:]]+\[ *[0-9]+\] $entry_point\$" <<<"$library_headers" ||
    fail "atiadlxy.dll does not export $entry_point"
done
if i686-w64-mingw32-objdump -h "$library" | grep -q '[[:space:]]\.debug_'; then
  fail "atiadlxy.dll still carries debug information"
fi

check_msi
echo "check-package: $zip: ${checked[0]}, ${checked[1]}, atiadlxy.dll ($(stat -c %s "$library") bytes, imports $(paste -sd ' ' <<<"$library_imports")), gputrace-rules.yml, gputrace-dashboard.json, README.txt, LICENSE.txt; $(basename "$msi") with the same files and the service"
