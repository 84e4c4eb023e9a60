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

echo "check-package: $zip: ${checked[0]}, ${checked[1]}, atiadlxy.dll ($(stat -c %s "$library") bytes, imports $(paste -sd ' ' <<<"$library_imports")), gputrace-rules.yml, gputrace-dashboard.json, README.txt, LICENSE.txt"
