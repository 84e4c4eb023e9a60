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
# release (same addresses, same signing keys, backports suite), so no address
# is written here and a machine that uses a mirror keeps using it.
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

codename=$(. /etc/os-release && [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}") ||
  fail "this machine does not run Debian"
[ -n "$codename" ] || fail "/etc/os-release names no Debian release"
suite=$codename-backports

work=$(mktemp -d /tmp/gputrace-backports.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sources" "$work/lists/partial" "$work/cache/archives/partial" "$work/deb"

# Where apt keeps the machine's sources: its defaults, unless configured elsewhere.
source_list=/etc/apt/sources.list source_parts=/etc/apt/sources.list.d
eval "$(apt-config shell source_list Dir::Etc::SourceList/f source_parts Dir::Etc::SourceParts/d)"
python3 - "$codename" "$suite" "$source_list" "$source_parts" >"$work/sources/backports.sources" <<'PYTHON'
import glob
import os
import sys

codename, suite, source_list, source_parts = sys.argv[1:]


def one_line_entries(path):
    """(addresses, signed-by) of each 'deb' line of a one-line style file."""
    for line in open(path, encoding="utf-8"):
        words = line.split("#", 1)[0].split()
        if not words or words[0] != "deb":
            continue
        options, words = {}, words[1:]
        if words and words[0].startswith("["):
            text = []
            while words:
                word = words.pop(0)
                text.append(word.strip("[]"))
                if word.endswith("]"):
                    break
            options = dict(item.split("=", 1) for item in text if "=" in item)
        if len(words) >= 2 and words[1] == codename:
            yield [words[0]], options.get("signed-by")


def deb822_entries(path):
    """(addresses, signed-by) of each enabled 'deb' paragraph of a .sources file."""
    paragraphs, fields, name = [], {}, None
    for line in open(path, encoding="utf-8").read().splitlines() + [""]:
        if line.startswith("#"):
            continue
        if not line.strip():
            if fields:
                paragraphs.append(fields)
            fields, name = {}, None
        elif line[0] in " \t" and name:
            fields[name] += "\n" + line  # a continuation line, an inline key's for one
        else:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            fields[name] = value.strip()
    for fields in paragraphs:
        if fields.get("enabled", "yes").lower() == "no":
            continue
        if "deb" in fields.get("types", "").split() and codename in fields.get("suites", "").split():
            yield fields.get("uris", "").split(), fields.get("signed-by")


entries = []
files = [source_list] + sorted(glob.glob(os.path.join(source_parts, "*.list")))
for path in filter(os.path.isfile, files):
    entries += one_line_entries(path)
for path in sorted(glob.glob(os.path.join(source_parts, "*.sources"))):
    entries += deb822_entries(path)
for addresses, signed_by in entries:
    print("Types: deb")
    print("URIs: " + " ".join(addresses))
    print("Suites: " + suite)
    print("Components: main")
    if signed_by:
        print("Signed-By: " + signed_by)
    print()
PYTHON
[ -s "$work/sources/backports.sources" ] ||
  fail "the machine's apt sources have no entry for Debian $codename to derive $suite from"

apt_options=(
  -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/sources"
  -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
  -o APT::Sandbox::User=root -o Acquire::Languages=none -o Acquire::Retries=1
  -o Acquire::http::Timeout=30 -o Acquire::https::Timeout=30
  -o APT::Update::Error-Mode=any -qq
)
# apt's first error line is the reason, e.g. which address failed and why.
first_error() { sed -n 's/^\(E\|W\|Err\): *//p' "$1" | head -n 1 | tr -s ' '; }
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
