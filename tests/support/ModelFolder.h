#pragma once
// Offline voice model folders for tests, made from the generated tiny model.

#include <filesystem>

namespace pellora::test {

// Copies the model files of `from` to `to` (created) and links its phoneme
// data beside them; returns `to`.
std::filesystem::path copyModelFolder(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace pellora::test
