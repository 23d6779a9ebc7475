#pragma once
// Unpacking zip archives in process, with libarchive, into a folder that
// nothing in the archive can leave: entries with absolute paths or ".."
// components are refused, symbolic and hard links are skipped, and no entry
// is written through a link that is already there.

#include <filesystem>

#include "platform/Result.h"

namespace pellora::archive {

// Unpacks `zip` into `folder`, which must exist. Behaves as an archive tool
// run as a child would: the error's code is the exit status such a tool gives
// (1) and its message what the tool would write to its standard error, one
// line per problem, each ending in a line break. Stops at the first problem.
Result<void> unpackZip(const std::filesystem::path& zip, const std::filesystem::path& folder);

}  // namespace pellora::archive
