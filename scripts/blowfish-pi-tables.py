#!/usr/bin/env python3
"""Writes exporter/blowfish_pi.cpp: Blowfish's initial P-array and S-boxes,
which are the hexadecimal digits of pi's fractional part taken in order
(18 words for the P-array, then 4 x 256 for the S-boxes). Pi is computed
here with Machin's formula in whole numbers, so the table comes from its
definition alone.

Usage: scripts/blowfish-pi-tables.py > exporter/blowfish_pi.cpp
"""

WORDS = 18 + 4 * 256
GUARD_BITS = 64
BITS = 32 * WORDS + GUARD_BITS


def arctan_inverse(x, one):
    """arctan(1/x) scaled by `one`, the series summed until its terms vanish."""
    total = term = one // x
    squared = x * x
    n = 1
    sign = -1
    while term:
        term //= squared
        total += sign * (term // (2 * n + 1))
        sign = -sign
        n += 1
    return total


def pi_fraction_words():
    one = 1 << BITS
    pi = 16 * arctan_inverse(5, one) - 4 * arctan_inverse(239, one)
    fraction = (pi - 3 * one) >> GUARD_BITS
    return [(fraction >> (32 * (WORDS - 1 - i))) & 0xFFFFFFFF for i in range(WORDS)]


def main():
    words = pi_fraction_words()
    print("// Blowfish's initial P-array and S-boxes: the hexadecimal digits of pi's")
    print("// fractional part, written by scripts/blowfish-pi-tables.py (do not edit).")
    print()
    print("#include <cstdint>")
    print()
    print("extern const std::uint32_t kPiFractionWords[%d];" % WORDS)
    print("// Six words a line, as written; the layout is the generator's, not clang-format's.")
    print("// clang-format off")
    print("const std::uint32_t kPiFractionWords[%d] = {" % WORDS)
    for start in range(0, WORDS, 6):
        line = ", ".join("0x%08x" % w for w in words[start:start + 6])
        print("    " + line + ",")
    print("};")
    print("// clang-format on")


if __name__ == "__main__":
    main()
