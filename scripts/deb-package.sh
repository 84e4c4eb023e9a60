#!/usr/bin/env bash
# Builds the Debian package (the deb workflow preset: configure, build,
# cpack) and checks it as a distribution would:
#  - lintian: any error or warning fails (its informational notes are shown);
#  - tests/e2e/deb_package_test.py: unpacks the package into a scratch root
#    and checks its files and gputrace-exporter's systemd unit (with
#    systemd-analyze verify), then runs the installed program under umockdev,
#    and with LD_LIBRARY_PATH at the native build's simulated library.
# Run after the native build, whose simulated library it uses.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-missing.sh cmake ninja-build g++ pkg-config libpci-dev libmicrohttpd-dev zlib1g-dev libyaml-cpp-dev libgnutls28-dev libcrypt-dev dpkg-dev file \
  binutils lintian umockdev python3 systemd man-db

simulated=build/native/simulated/default
[ -f "$simulated/libatiadlxx.so" ] || {
  echo "deb-package: $simulated/libatiadlxx.so is missing; build the native preset first" >&2
  exit 1
}

cmake --workflow --preset deb
package=build/deb/$(sed -n 's/^set(CPACK_DEBIAN_FILE_NAME "\(.*\)")$/\1/p' build/deb/CPackConfig.cmake)

echo "deb-package: lintian $package"
lintian --fail-on error,warning --display-info "$package" || {
  echo "deb-package: lintian: the errors or warnings above must be fixed" >&2
  exit 1
}
python3 -B tests/e2e/deb_package_test.py "$package" "$simulated" -- -v
