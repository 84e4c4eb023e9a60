#!/usr/bin/env bash
# Builds the Windows installer beside the zip that `cpack --preset win32`
# made, from the zip's own files, so that both downloads hold the same bytes:
# gputrace-<version>-win32.zip gives gputrace-<version>-win32.msi, written to
# MSI (packaging/windows/gputrace-exporter.wxs, built by wixl from msitools).
# wixl leaves Property/@Secure out, so the public properties that a managed
# install (Group Policy, Configuration Manager) may pass are added to the
# built MSI's SecureCustomProperties afterwards (and one Upgrade attribute,
# below).
# Usage: scripts/make-msi.sh ZIP MSI VERSION MANUFACTURER
set -euo pipefail

zip=$(realpath "$1")
msi=$(realpath -m "$2")
version=$3
manufacturer=$4
wxs=$(realpath "$(dirname "$0")/../packaging/windows/gputrace-exporter.wxs")
top=$(basename "$zip" .zip)
secure="LISTEN_ADDRESS;TEXTFILE_DIRECTORY;EXTRA_FLAGS;ADD_FIREWALL_RULE;REMOTE_ADDRESS"

folder=$(mktemp -d /tmp/gputrace-msi.XXXXXX)
trap 'rm -rf "$folder" "$msi.part"' EXIT
unzip -q "$zip" -d "$folder"

rm -f "$msi"
# wixl takes the files' Source paths as relative to its current folder.
(cd "$folder/$top" && wixl --arch x86 --define "Version=$version" --define "Manufacturer=$manufacturer" \
  --output "$msi.part" "$wxs")
listed=$(msiinfo export "$msi.part" Property | tr -d '\r' | sed -n 's/^SecureCustomProperties\t//p')
msibuild "$msi.part" -q "UPDATE Property SET Value = '${listed:+$listed;}$secure' WHERE Property = 'SecureCustomProperties'"
# wixl leaves UpgradeVersion/@IncludeMaximum out too: the row that finds an
# installed product to replace takes its own version in (0x200) besides the
# lowest (0x100), so that another build of the same version replaces it
# instead of installing beside it. The attributes are part of the table's
# key, which SQL's UPDATE may not change: the table is exported, changed and
# imported again.
msiinfo export "$msi.part" Upgrade | tr -d '\r' |
  awk 'BEGIN { FS = OFS = "\t" } $7 == "WIX_UPGRADE_DETECTED" { $5 = 768 } { print }' >"$folder/Upgrade.idt"
msibuild "$msi.part" -i "$folder/Upgrade.idt"
mv "$msi.part" "$msi"
echo "make-msi: $msi"
