#pragma once
// Random identifiers.

#include <string>

namespace pellora::uuid {

// The 32 hexadecimal digits, lower-case and without dashes, of a fresh random
// (version 4) UUID from the kernel's random source.
std::string randomHex();

// A fresh random UUID in its standard text form: upper-case hexadecimal
// digits grouped 8-4-4-4-12 with hyphens.
std::string randomString();

}  // namespace pellora::uuid
