#!/usr/bin/env bash
# Finds out whether this machine can start 32-bit x86 programs by starting
# one: a hand-made static i386 Linux executable of a few dozen bytes that
# only exits 0. Whether it can depends on the kernel (IA-32 emulation built in
# and enabled), which no package changes, so the answer must come from a real
# try, and before the large 32-bit Wine packages are installed for nothing.
#
# Exit status 0 when the program ran; otherwise 1, with the reason on one
# line of standard output.
set -euo pipefail

probe=$(mktemp /tmp/gputrace-probe32.XXXXXX)
trap 'rm -f "$probe"' EXIT

python3 - "$probe" <<'PYTHON'
import struct
import sys

# _exit(0) through the 32-bit system call gate:
#   xor ebx, ebx; mov eax, 1 (exit); int 0x80
code = bytes([0x31, 0xDB, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xCD, 0x80])
base = 0x08048000
header_size, segment_header_size = 52, 32
size = header_size + segment_header_size + len(code)
identity = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)  # 32-bit, little-endian, version 1
header = identity + struct.pack(
    "<HHIIIIIHHHHHH",
    2,  # executable
    3,  # Intel 80386
    1,  # version
    base + header_size + segment_header_size,  # entry: the code right after the headers
    header_size,  # segment headers follow this header
    0, 0,  # no section headers, no flags
    header_size, segment_header_size, 1,
    0, 0, 0,
)
# One loadable, readable and executable segment mapping the whole file.
segment = struct.pack("<IIIIIIII", 1, 0, base, base, size, size, 5, 0x1000)
with open(sys.argv[1], "wb") as out:
    out.write(header + segment + code)
PYTHON
chmod +x "$probe"

if errors=$("$probe" 2>&1); then
  exit 0
else
  status=$?
fi
# The shell's own text names the cause, e.g. "Exec format error" when the
# kernel has no IA-32 emulation.
reason=$(printf '%s\n' "$errors" | sed -n 's/.*: //p' | tail -n 1)
echo "starting a static 32-bit x86 program failed with exit status $status${reason:+: $reason}"
exit 1
