#pragma once
// Whole-file reads and crash-safe whole-file replacement.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace pellora::files {

// The whole of `file`. The error's code is the errno value of the failing
// call (ENOENT when the file does not exist), its message the system's text.
Result<std::string> readAll(const std::filesystem::path& file);

// Replaces `file` with `contents` so that a crash leaves either the old or the
// new file, never a mix: a temporary file in the same folder, created with
// O_CREAT|O_EXCL and mode 0600 (never wider, not even for a moment), written,
// fsynced and renamed over `file`, then the folder is fsynced. Missing folders
// are created (mode 0700 for the last one). No temporary file is left behind.
// Errors as for readAll.
Result<void> replaceAtomically(const std::filesystem::path& file, std::string_view contents);

}  // namespace pellora::files
