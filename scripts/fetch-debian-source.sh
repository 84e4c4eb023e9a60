#!/usr/bin/env bash
# Fetches the source package PACKAGE of this machine's Debian release and
# unpacks it, Debian's patches applied, into DEST, without changing the
# machine's package configuration: the source list, the package lists and
# apt's cache are temporary, and nothing is installed. The Windows builds
# compile Debian's yaml-cpp from it, Debian having none built for MinGW.
#
# The source list is derived from the machine's own entries for its Debian
# release (same addresses, same signing keys, the release's own suite, as
# deb-src), so no address is written here and a machine that uses a mirror
# keeps using it.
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

codename=$(. /etc/os-release && [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}") ||
  fail "this machine does not run Debian"
[ -n "$codename" ] || fail "/etc/os-release names no Debian release"
command -v dpkg-source >/dev/null || fail "dpkg-source, which unpacks source packages, is not here (Debian package dpkg-dev)"

work=$(mktemp -d /tmp/gputrace-source.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sources" "$work/lists/partial" "$work/cache/archives/partial" "$work/src"

# Where apt keeps the machine's sources: its defaults, unless configured elsewhere.
source_list=/etc/apt/sources.list source_parts=/etc/apt/sources.list.d
eval "$(apt-config shell source_list Dir::Etc::SourceList/f source_parts Dir::Etc::SourceParts/d)"
python3 - "$codename" "$source_list" "$source_parts" >"$work/sources/release-source.sources" <<'PYTHON'
import glob
import os
import sys

codename, source_list, source_parts = sys.argv[1:]


def one_line_entries(path):
    """(addresses, signed-by) of each 'deb' or 'deb-src' line of a one-line style file."""
    for line in open(path, encoding="utf-8"):
        words = line.split("#", 1)[0].split()
        if not words or words[0] not in ("deb", "deb-src"):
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
    """(addresses, signed-by) of each enabled paragraph of a .sources file for the release."""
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
        types = fields.get("types", "").split()
        if ("deb" in types or "deb-src" in types) and codename in fields.get("suites", "").split():
            yield fields.get("uris", "").split(), fields.get("signed-by")


entries = []
files = [source_list] + sorted(glob.glob(os.path.join(source_parts, "*.list")))
for path in filter(os.path.isfile, files):
    entries += one_line_entries(path)
for path in sorted(glob.glob(os.path.join(source_parts, "*.sources"))):
    entries += deb822_entries(path)
seen = set()
for addresses, signed_by in entries:
    if (tuple(addresses), signed_by) in seen:
        continue
    seen.add((tuple(addresses), signed_by))
    print("Types: deb-src")
    print("URIs: " + " ".join(addresses))
    print("Suites: " + codename)
    print("Components: main")
    if signed_by:
        print("Signed-By: " + signed_by)
    print()
PYTHON
[ -s "$work/sources/release-source.sources" ] ||
  fail "the machine's apt sources have no entry for Debian $codename to take its sources from"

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
