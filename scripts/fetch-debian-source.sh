#!/usr/bin/env bash
# Fetches the source package PACKAGE of this machine's Debian release and
# unpacks it, Debian's patches applied, into DEST, without changing the
# machine's package configuration: the source list, the package lists and
# apt's cache are temporary, and nothing is installed. The Windows builds
# compile Debian's yaml-cpp from it, Debian having none built for MinGW.
#
# The source list is derived from the machine's own entries for its Debian
# release (scripts/temporary-apt.sh), as deb-src of the release's own suite.
#
# Usage: scripts/fetch-debian-source.sh PACKAGE DEST
# A DEST that already holds the package's source (DEST/.debian-source names
# it) is kept as it is, apt not asked again.
# Exit status 0 when DEST holds the unpacked source; otherwise 1, with the
# reason on one line of standard output.
set -euo pipefail

package=$1 dest=$2
fail() {
  echo "$*"
  exit 1
}

if [ -f "$dest/.debian-source" ] && [ "$(cut -d ' ' -f 1 "$dest/.debian-source")" = "$package" ]; then
  exit 0
fi

command -v dpkg-source >/dev/null || fail "dpkg-source, which unpacks source packages, is not here (Debian package dpkg-dev)"
# shellcheck source=scripts/temporary-apt.sh
. "$(dirname "$0")/temporary-apt.sh"
temporary_apt deb-src "{codename}" source
mkdir -p "$work/src"

apt-get "${apt_options[@]}" update >"$work/update.log" 2>&1 ||
  fail "Debian $codename's sources cannot be reached: $(first_error "$work/update.log")"
(cd "$work/src" && apt-get "${apt_options[@]}" source --download-only "$package/$codename") >"$work/download.log" 2>&1 ||
  fail "the source of $package cannot be downloaded from $codename: $(first_error "$work/download.log")"
dsc=$(ls "$work"/src/*.dsc 2>/dev/null | head -n 1)
[ -n "$dsc" ] || fail "the source of $package from $codename came without its .dsc"
# The files were checked against the signed lists when downloaded, and
# dpkg-source checks them against the .dsc again.
dpkg-source -x "$dsc" "$work/unpacked" >"$work/unpack.log" 2>&1 ||
  fail "the source of $package from $codename does not unpack: $(grep -m 1 'error' "$work/unpack.log" || tail -n 1 "$work/unpack.log")"

rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
mv "$work/unpacked" "$dest"
echo "$package $(sed -n 's/^Version: //p' "$dsc" | head -n 1)" >"$dest/.debian-source"
