#pragma once
// Which loaded file a piece of code came from, and a look into a library
// before it is chosen.

#include <filesystem>
#include <optional>

namespace pellora::sharedLibrary {

// The file of the shared library (or program) loaded into this process that
// holds `address`, as it was loaded; empty when none does.
std::filesystem::path fileHolding(const void* address);

// Loads `file` for the length of the call and runs its function `symbol`,
// which takes nothing and returns an int; none when the file does not load
// or has no such function.
std::optional<int> callIntFunction(const std::filesystem::path& file, const char* symbol);

}  // namespace pellora::sharedLibrary
