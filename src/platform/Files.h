#pragma once
// Whole-file reads, crash-safe whole-file replacement, free space and moves
// into shared folders under private names.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/Result.h"

namespace pellora::files {

// Reads `file` whole into `contents`. The error is
// std::errc::no_such_file_or_directory when the file does not exist.
std::error_code readAll(const std::filesystem::path& file, std::string& contents);

// Replaces `file` with `contents` so that a crash leaves either the old or the
// new file, never a mix: a temporary file in the same folder, created with
// O_CREAT|O_EXCL and mode 0600 (never wider, not even for a moment), written,
// fsynced and renamed over `file`, then the folder is fsynced. Missing folders
// are created (mode 0700 for the last one). No temporary file is left behind.
std::error_code replaceAtomically(const std::filesystem::path& file, std::string_view contents);

// Bytes an unprivileged user may still write on the volume that holds `folder`.
Result<std::uint64_t> availableCapacity(const std::filesystem::path& folder);

// Moves `file` into `folder` as `name`, readable by the owner only. The name
// is claimed first (O_CREAT|O_EXCL, mode 0600), so nothing already there is
// replaced or followed. Across volumes the file is copied and the original
// removed. Gives the new path.
Result<std::filesystem::path> movePrivately(const std::filesystem::path& file, const std::filesystem::path& folder,
                                            const std::string& name);

// Creates `folder` and its missing parents, the last one with mode 0700; an
// existing folder is accepted.
std::error_code ensureFolder(const std::filesystem::path& folder);

}  // namespace pellora::files
