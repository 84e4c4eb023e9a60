#!/usr/bin/env bash
# Runs gputrace natively, in the current folder (where it writes Ati.log) and
# on this terminal, with the display library that reads the kernel's /sys,
# against the end-to-end suite's two-adapter test bed under umockdev-run:
# adapter 0 asleep, adapter 1 awake. While the program runs, the awake
# adapter's sensor warms up and cools down, one new value every 2 seconds,
# so the live display moves as it would on a machine. Installs and builds
# only what this needs: not the tests.
# Usage: scripts/try-linux-library.sh
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

# The bed's awake sensor, as umockdev-run lays the bed out in $UMOCKDEV_DIR.
sensor=sys/devices/pci0000:00/0000:00:03.1/0000:03:00.0/hwmon/hwmon2/temp1_input

# Inside umockdev-run: the mover in the background, the program in the
# foreground, and the mover stopped as soon as the program has ended.
if [ "${1:-}" = --on-test-bed ]; then
  program=$2
  (
    # Waits in a sleep of its own, so that stopping the mover stops it too.
    nap=
    trap 'kill $nap 2>/dev/null; exit 0' TERM
    degrees=45
    step=3
    while :; do
      sleep 2 &
      nap=$!
      wait "$nap"
      degrees=$((degrees + step))
      if [ "$degrees" -ge 57 ] || [ "$degrees" -le 39 ]; then
        step=$((-step))
      fi
      # The kernel changes a sensor in place: the same length (5 digits and
      # a line end, as the bed holds), written at offset 0 over the old
      # value, never truncated first, so a read never sees half a value.
      printf '%d%03d\n' "$degrees" $((RANDOM % 1000)) 2>/dev/null 1<>"$UMOCKDEV_DIR/$sensor" ||
        exit 0
    done
  ) &
  mover=$!
  status=0
  "$program" || status=$?
  kill "$mover" 2>/dev/null || true
  wait "$mover" 2>/dev/null || true
  exit "$status"
fi

"$source_dir/scripts/install-missing.sh" cmake ninja-build g++ pkg-config libpci-dev libmicrohttpd-dev zlib1g-dev libyaml-cpp-dev libgnutls28-dev libcrypt-dev pci.ids umockdev
[ -x "$source_dir/build/native/gputrace" ] && [ -f "$source_dir/build/native/linux/libatiadlxx.so" ] ||
  echo "Building gputrace and the Linux display library (only on the first run)..." >&2
# A build folder configured before (by the test command, with its tests) is
# kept as it is; a new one is set up without the tests and their framework.
# One configured before libpci was installed (by scripts/run.sh) has no
# Linux library yet: configuring it again from its own cache, not from the
# preset (which would turn the tests on), adds it.
(cd "$source_dir" &&
  if [ ! -f build/native/CMakeCache.txt ]; then
    cmake --preset native -DGPUTRACE_BUILD_TESTS=OFF >/dev/null
  elif ! grep -q '^build linux_display_library:' build/native/build.ninja; then
    cmake -S . -B build/native >/dev/null
  fi &&
  cmake --build --preset native --target gputrace linux_display_library >/dev/null)

LD_LIBRARY_PATH="$source_dir/build/native/linux" exec umockdev-run \
  --device "$source_dir/tests/e2e/test_beds/two_adapters.umockdev" \
  -- "$source_dir/scripts/try-linux-library.sh" --on-test-bed "$source_dir/build/native/gputrace"
