#!/usr/bin/env bash
# Installs what is missing, builds every preset (native, sanitize, win32,
# win64) and runs every test: natively, with the sanitizers and the fuzz
# target, and the Windows builds under Wine: win64 always, and win32, the
# release, under 32-bit Wine where this machine can start 32-bit programs.
# Then it packages the release and checks the zip, builds and checks the
# Debian package, compares the same runs of every build with each other, and
# runs the static checks.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-missing.sh cmake ninja-build g++ libgtest-dev googletest libbenchmark-dev python3 \
  clang libclang-rt-14-dev clang-format clang-tidy \
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine64 unzip \
  pkg-config libpci-dev pci.ids umockdev libumockdev-dev gir1.2-umockdev-1.0 python3-gi

# Whether 32-bit programs start is the kernel's choice, so it is tried, not
# assumed, and before 32-bit Wine is installed for nothing.
if why_not=$(scripts/can-start-32bit.sh); then
  scripts/install-missing.sh wine32:i386
  windows_builds=(win64 win32)
else
  echo "win32: 32-bit programs cannot start on this machine ($why_not);" \
    "the 32-bit Windows tests are skipped (the win32 build is still built and packaged)"
  windows_builds=(win64)
fi

for preset in native sanitize win32 win64; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
done

ctest --preset native
ctest --preset sanitize
scripts/deb-package.sh

cpack --preset win32
package=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' build/win32/CPackConfig.cmake)
scripts/check-package.sh "build/win32/$package.zip"

# A fresh Wine prefix, made once (with 32-bit Wine already in place, so that
# it serves both Windows builds) and kept alive by one server for all the
# Windows runs, then removed.
export WINEDEBUG=-all
WINEPREFIX=$(mktemp -d /tmp/gputrace-wine.XXXXXX)
export WINEPREFIX
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
/usr/lib/wine/wineserver -p
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
for preset in "${windows_builds[@]}"; do
  ctest --preset "$preset"
done

python3 -B tests/e2e/cross_build_test.py build/native "${windows_builds[@]/#/build/}"

scripts/static-checks.sh
