#ifndef GPUTRACE_EXPORTER_BCRYPT_H
#define GPUTRACE_EXPORTER_BCRYPT_H

/// bcrypt, written from its paper's definition (Eksblowfish: Blowfish whose
/// key schedule is repeated 2^cost times over the password and the salt,
/// then "OrpheanBeholderScryDoubt" encrypted 64 times), for the systems whose
/// own libraries have no bcrypt check. Blowfish's initial tables are pi's
/// hexadecimal digits (exporter/blowfish_pi.cpp).

#include <string>
#include <string_view>

/// The 60-character hash of `password` under `setting`: "$2a$", "$2b$" or
/// "$2y$", a two-digit cost from 04 to 31, "$", and 22 characters of salt
/// (a whole hash may be given: what follows the salt is not read). The three
/// prefixes hash alike; a password counts up to its 72nd byte. Empty when
/// `setting` is not one, or the password holds a NUL.
std::string BcryptHash(std::string_view password, std::string_view setting);

#endif  // GPUTRACE_EXPORTER_BCRYPT_H
