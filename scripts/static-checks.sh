#!/usr/bin/env bash
# Static checks over the project's own C++ sources:
#  - clang-format: every C++ file in git follows .clang-format;
#  - clang-tidy: the checks of .clang-tidy, every finding an error, over the
#    sources the native build compiles (its compile_commands.json must exist:
#    build the native preset first). Windows-only sources are not in that
#    build; the MinGW builds compile them with warnings as errors.
# Each finding is printed as FILE:LINE:COLUMN with what is wrong. Files are
# found through git, so new and moved sources are checked without a list here.
set -euo pipefail
cd "$(dirname "$0")/.."

database=build/native/compile_commands.json
[ -f "$database" ] || {
  echo "static-checks: $database is missing; run 'cmake --preset native' first" >&2
  exit 1
}

mapfile -t cpp_files < <(git ls-files '*.cpp' '*.cc' '*.cxx' '*.h' '*.hpp')
echo "static-checks: clang-format over ${#cpp_files[@]} files"
clang-format --dry-run -Werror "${cpp_files[@]}" || {
  echo "static-checks: clang-format: the lines above differ from .clang-format's layout" >&2
  exit 1
}

# The sources the native build compiles, restricted to the project's own
# folders (not GoogleTest's) and to files git knows.
mapfile -t tidy_files < <(python3 - "$database" <<'PYTHON'
import json
import os
import subprocess
import sys

own = ("src/", "exporter/", "simulated_display_library/", "linux_display_library/", "tests/")
tracked = set(subprocess.run(["git", "ls-files"], capture_output=True, text=True,
                             check=True).stdout.split())
compiled = {os.path.relpath(entry["file"]) for entry in json.load(open(sys.argv[1]))}
for name in sorted(compiled & tracked):
    if name.startswith(own):
        print(name)
PYTHON
)
[ ${#tidy_files[@]} -gt 0 ] || {
  echo "static-checks: $database names none of the project's sources" >&2
  exit 1
}
echo "static-checks: clang-tidy over ${#tidy_files[@]} files"
# Headers are checked where the project's sources include them.
header_filter="^$(pwd)/(src|exporter|simulated_display_library|linux_display_library|tests)/"
printf '%s\0' "${tidy_files[@]}" |
  xargs -0 -n 1 -P "$(nproc)" clang-tidy -p build/native --quiet \
    --header-filter="$header_filter" 2> >(grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2) || {
  echo "static-checks: clang-tidy: the findings above break the checks of .clang-tidy" >&2
  exit 1
}
echo "static-checks: clean"
