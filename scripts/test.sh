#!/usr/bin/env bash
# Installs what is missing, builds every preset (native, sanitize, win32,
# win64) and runs every test: natively, with the sanitizers and the fuzz
# target, and the Windows builds under Wine: win64 always, and win32, the
# release, under 32-bit Wine: natively where this machine can start 32-bit
# programs, elsewhere emulated by qemu (GPUTRACE_WIN32_EMULATION=force takes
# that way on any machine).
# Then it packages the release and checks the zip and the MSI, builds and checks the
# Debian package, compares the same runs of every build with each other, and
# runs the static checks.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-missing.sh cmake ninja-build g++ libgtest-dev googletest libbenchmark-dev python3 \
  clang libclang-rt-14-dev clang-format clang-tidy \
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine64 unzip \
  pkg-config libpci-dev pci.ids umockdev libumockdev-dev gir1.2-umockdev-1.0 python3-gi \
  nlohmann-json3-dev dpkg-dev libmicrohttpd-dev zlib1g-dev libyaml-cpp-dev libgnutls28-dev libcrypt-dev prometheus prometheus-node-exporter strace \
  curl openssl apache2-utils wixl msitools

# Whether 32-bit programs start is the kernel's choice, so it is tried, not
# assumed. Where they do not, every command that starts them goes through
# win32_runner, which hands them to qemu's user-mode emulator, fetched from
# the backports suite and tried on the same probe; failing that, the win32
# tests are skipped. Either way, before 32-bit Wine is installed for nothing.
if [ "${GPUTRACE_WIN32_EMULATION:-}" = force ]; then
  why_not="GPUTRACE_WIN32_EMULATION=force asks to emulate 32-bit programs"
elif why_not=$(scripts/can-start-32bit.sh); then
  why_not=""
else
  why_not="32-bit programs cannot start on this machine ($why_not)"
fi
win32_runner=()
if [ -z "$why_not" ]; then
  win32_tests=native
  echo "win32: the 32-bit Windows tests run natively"
elif why_no_qemu=$(scripts/fetch-backports-qemu.sh build/qemu) &&
  why_no_qemu=$(scripts/with-i386-emulation.sh build/qemu scripts/can-start-32bit.sh 2>&1 | tail -n 1); then
  win32_tests=emulated
  win32_runner=(scripts/with-i386-emulation.sh build/qemu)
  echo "win32: $why_not; the 32-bit Windows tests run emulated by" \
    "$(build/qemu/usr/bin/qemu-i386 --version | head -n 1)"
else
  win32_tests=skipped
  echo "win32: $why_not, and emulating them failed ($why_no_qemu);" \
    "the 32-bit Windows tests are skipped (the win32 build is still built and packaged)"
fi
[ "$win32_tests" = skipped ] || "${win32_runner[@]}" scripts/install-missing.sh wine32:i386

# Debian builds no yaml-cpp for MinGW: the Windows builds compile Debian's
# source of it. Without it they are built all the same, and refuse web
# configuration files with one line.
why_no_yaml=$(scripts/fetch-debian-source.sh yaml-cpp build/yaml-cpp-source) ||
  echo "Windows: yaml-cpp's Debian source cannot be had ($why_no_yaml); the Windows builds refuse web configuration files"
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
# Windows runs, then removed. Emulated, all of them run in the emulation's
# mount namespace, the server too: Wine's server opens files by name in its
# own namespace, so a file system that a test mounts there (the full disk) is
# seen only by a server in the same one. The server and the services that
# the prefix's set-up starts outlive the set-up, with their output not in
# any test's pipe.
export WINEDEBUG=-all
WINEPREFIX=$(mktemp -d /tmp/gputrace-wine.XXXXXX)
export WINEPREFIX
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
builds=(build/native build/win64)
[ "$win32_tests" = skipped ] || builds+=(build/win32)
"${win32_runner[@]}" bash -c '
  set -euo pipefail
  /usr/lib/wine/wineserver -p
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
  ctest --preset win64
  [ "$1" = skipped ] || ctest --preset win32
  python3 -B tests/e2e/cross_build_test.py "${@:2}"' bash "$win32_tests" "${builds[@]}"

scripts/static-checks.sh
