#!/usr/bin/env python3
"""Writes exporter/bcrypt_test_table.inc: passwords and the bcrypt hashes
that this system's libcrypt (crypt_r's library) makes of them, with fresh
random salts, for the test of the program's own bcrypt on systems that have
no libcrypt. Costs 4 to 12, the three prefixes, empty, 8-bit, 72-byte and
longer passwords.

Usage: scripts/bcrypt-test-table.py > exporter/bcrypt_test_table.inc
"""

import ctypes
import os

ALPHABET = b"./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"

libcrypt = ctypes.CDLL("libcrypt.so.1")
libcrypt.crypt.restype = ctypes.c_char_p
libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]


def salt():
    """22 characters of bcrypt's base 64 from 16 random bytes."""
    value = int.from_bytes(os.urandom(16) + b"\0\0", "big")
    return bytes(ALPHABET[(value >> (138 - 6 * i)) & 63] for i in range(22))


def crypt(password, prefix, cost):
    setting = b"%s%02d$%s" % (prefix, cost, salt())
    made = libcrypt.crypt(password, setting)
    if made is None or not made.startswith(setting[:7]):
        raise SystemExit("libcrypt refused %r" % setting)
    return made


def literal(data):
    return '"' + "".join(
        chr(b) if 32 <= b < 127 and chr(b) not in '"\\?' else "\\x%02x\"\"" % b for b in data
    ) + '"'


def main():
    seventy_two = bytes(ord("a") + i % 26 for i in range(72))
    rows = [(b"secret", b"$2b$", cost) for cost in range(4, 13)]
    rows += [(b"correct horse", prefix, 5) for prefix in (b"$2a$", b"$2b$", b"$2y$")]
    rows += [
        (b"", b"$2b$", 4),
        ("p\u00e4ssw\u00f6rd \u2603".encode("utf-8"), b"$2y$", 4),
        (bytes(range(1, 256)), b"$2b$", 4),
        (seventy_two[:71], b"$2b$", 4),
        (seventy_two, b"$2y$", 4),
        (seventy_two + b"past the 72nd byte", b"$2a$", 4),
        (seventy_two * 4 + b"xyz", b"$2a$", 4),
        (seventy_two * 4 + b"xyz", b"$2b$", 4),
    ]
    print("// Passwords and libcrypt's bcrypt hashes of them, written by")
    print("// scripts/bcrypt-test-table.py (do not edit).")
    for password, prefix, cost in rows:
        print("{%s, %d, %s}," % (literal(password), len(password),
                                 literal(crypt(password, prefix, cost))))


if __name__ == "__main__":
    main()
