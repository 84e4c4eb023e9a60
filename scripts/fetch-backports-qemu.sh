#!/usr/bin/env bash
# Fetches qemu-user from the backports suite of this machine's Debian release
# and unpacks from it into DEST what emulating 32-bit x86 needs (the emulator,
# usr/bin/qemu-i386, and its binfmt_misc entry, usr/share/qemu/binfmt.d/
# qemu-i386.conf), without changing the machine's package configuration: the
# source list, the package lists and apt's cache are temporary, and nothing
# is installed.
# The release's own qemu-user is far too slow for 32-bit Wine (it ignores
# Wine's address-space reservations), the backported one is not.
#
# The source list is derived from the machine's own entries for its Debian
# release (scripts/temporary-apt.sh), with the backports suite.
#
# Usage: scripts/fetch-backports-qemu.sh DEST
# Exit status 0 when DEST holds both files; otherwise 1, with the reason on
# one line of standard output.
set -euo pipefail

dest=$1
fail() {
  echo "$*"
  exit 1
}

# shellcheck source=scripts/temporary-apt.sh
. "$(dirname "$0")/temporary-apt.sh"
temporary_apt deb "{codename}-backports" backports
mkdir -p "$work/deb"

apt-get "${apt_options[@]}" update >"$work/update.log" 2>&1 ||
  fail "$suite cannot be reached: $(first_error "$work/update.log")"
(cd "$work/deb" && apt-get "${apt_options[@]}" download "qemu-user/$suite") >"$work/download.log" 2>&1 ||
  fail "qemu-user cannot be downloaded from $suite: $(first_error "$work/download.log")"

rm -rf "$dest"
mkdir -p "$dest"
# Only the two files: the package holds every architecture's emulator.
wanted=(./usr/bin/qemu-i386 ./usr/share/qemu/binfmt.d/qemu-i386.conf)
dpkg-deb --fsys-tarfile "$work"/deb/qemu-user_*.deb | tar -x -C "$dest" "${wanted[@]}" 2>"$work/tar.log" ||
  fail "qemu-user from $suite lacks ${wanted[*]}: $(tail -n 1 "$work/tar.log")"
