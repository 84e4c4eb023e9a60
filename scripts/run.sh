#!/usr/bin/env bash
# Builds gputrace natively and runs it in the current folder (where it writes
# Ati.log) against the simulated display library: Linux has no vendor
# library, so the loader is pointed at the simulated one.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

"$source_dir/scripts/install-missing.sh" cmake ninja-build g++ libgtest-dev
(cd "$source_dir" && cmake --preset native >/dev/null &&
  cmake --build --preset native --target gputrace simulated_default >/dev/null)

LD_LIBRARY_PATH="$source_dir/build/native/simulated/default" \
  exec "$source_dir/build/native/gputrace" "$@"
