#pragma once
// Random identifiers.

#include <string>

namespace pellora::uuid {

// The 32 hexadecimal digits, lower-case and without dashes, of a fresh random
// (version 4) UUID from the kernel's random source.
std::string randomHex();

}  // namespace pellora::uuid
