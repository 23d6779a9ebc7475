#pragma once
// Which loaded file a piece of code came from.

#include <filesystem>

namespace pellora::sharedLibrary {

// The file of the shared library (or program) loaded into this process that
// holds `address`, as it was loaded; empty when none does.
std::filesystem::path fileHolding(const void* address);

}  // namespace pellora::sharedLibrary
