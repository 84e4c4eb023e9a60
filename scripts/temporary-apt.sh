# Sourced by the scripts that fetch from Debian without changing the
# machine's package configuration (fetch-backports-qemu.sh,
# fetch-debian-source.sh): apt is given a source list, package lists and a
# cache of its own, in a temporary folder, and nothing is installed.
#
# The source list is derived from the machine's own entries for its Debian
# release (same addresses, same signing keys), so no address is written here
# and a machine that uses a mirror keeps using it.
#
# The sourcing script defines fail() (one line on standard output, exit 1).
# temporary_apt TYPE SUITE PURPOSE sets:
#   codename     the machine's Debian release;
#   work         the temporary folder, removed when the script exits;
#   apt_options  the options that point apt-get at it;
# and writes a source list of TYPE (deb or deb-src) for SUITE, where SUITE
# may use {codename} ("{codename}-backports"). PURPOSE names the temporary
# folder. first_error LOG gives apt's first error line in LOG.

temporary_apt() {
  local type=$1 suite_pattern=$2 purpose=$3
  codename=$(. /etc/os-release && [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}") ||
    fail "this machine does not run Debian"
  [ -n "$codename" ] || fail "/etc/os-release names no Debian release"
  suite=${suite_pattern//\{codename\}/$codename}

  work=$(mktemp -d "/tmp/gputrace-$purpose.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/sources" "$work/lists/partial" "$work/cache/archives/partial"

  # Where apt keeps the machine's sources: its defaults, unless configured elsewhere.
  local source_list=/etc/apt/sources.list source_parts=/etc/apt/sources.list.d
  eval "$(apt-config shell source_list Dir::Etc::SourceList/f source_parts Dir::Etc::SourceParts/d)"
  python3 - "$type" "$codename" "$suite" "$source_list" "$source_parts" \
    >"$work/sources/temporary.sources" <<'PYTHON'
import glob
import os
import sys

kind, codename, suite, source_list, source_parts = sys.argv[1:]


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
    print("Types: " + kind)
    print("URIs: " + " ".join(addresses))
    print("Suites: " + suite)
    print("Components: main")
    if signed_by:
        print("Signed-By: " + signed_by)
    print()
PYTHON
  [ -s "$work/sources/temporary.sources" ] ||
    fail "the machine's apt sources have no entry for Debian $codename to derive $suite from"

  apt_options=(
    -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/sources"
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
    -o APT::Sandbox::User=root -o Acquire::Languages=none -o Acquire::Retries=1
    -o Acquire::http::Timeout=30 -o Acquire::https::Timeout=30
    -o APT::Update::Error-Mode=any -qq
  )
}

# apt's first error line is the reason, e.g. which address failed and why.
first_error() { sed -n 's/^\(E\|W\|Err\): *//p' "$1" | head -n 1 | tr -s ' '; }
