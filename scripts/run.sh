#!/usr/bin/env bash
# Builds gputrace natively and runs it in the current folder (where it writes
# Ati.log) against the simulated display library, so that it runs on any
# machine. Installs and builds only what running needs: not the tests.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

"$source_dir/scripts/install-missing.sh" cmake ninja-build g++ libmicrohttpd-dev zlib1g-dev libyaml-cpp-dev libgnutls28-dev libcrypt-dev
# The first build takes a while with nothing on the screen.
[ -x "$source_dir/build/native/gputrace" ] ||
  echo "Building gputrace and the simulated display library (about 15 s, only on the first run)..." >&2
# A build folder configured before (by the test command, with its tests)
# is kept as it is; a new one is set up without the tests and their
# framework.
(cd "$source_dir" &&
  { [ -f build/native/CMakeCache.txt ] || cmake --preset native -DGPUTRACE_BUILD_TESTS=OFF >/dev/null; } &&
  cmake --build --preset native --target gputrace simulated_default >/dev/null)

LD_LIBRARY_PATH="$source_dir/build/native/simulated/default" \
  exec "$source_dir/build/native/gputrace" "$@"
