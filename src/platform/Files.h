#pragma once
// Whole-file reads, crash-safe whole-file replacement, removal of whole trees,
// free space and moves into shared folders under private names.

#include "platform/Result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Removes the temporary files that replaceAtomically of `file` leaves beside
// it when the process is killed before its rename; `file` itself stays.
// For the start of whoever alone writes `file`.
void removeLeftTemporaries(const std::filesystem::path& file);

// The folder for files handed to other programs that only this user may read:
// "pellora" in $XDG_RUNTIME_DIR when that is a private folder of this user,
// else a fresh folder of unpredictable name (mode 0700) in the temporary folder,
// made once per process.
Result<std::filesystem::path> privateTemporaryDir();

// Writes `contents` to `name` in privateTemporaryDir(), replacing an entry of
// that name; a link planted there is removed, never followed (the file is
// created with O_EXCL|O_NOFOLLOW, mode 0600).
Result<std::filesystem::path> writePrivateTemporary(std::string_view name, std::string_view contents);

// Removes the entries of the runtime folder of privateTemporaryDir() whose
// names begin with `prefix` and that have not changed for `age`: files, and
// links themselves (never what they point to); folders stay. Files handed to
// other programs cannot be taken back when they are done, so they go once
// they are old. The folder made in the temporary folder instead is new to
// each process and is left alone. Gives how many entries went.
std::size_t removeStalePrivateTemporaries(std::string_view prefix, std::chrono::seconds age);

// Whether `a` and `b` lie on one volume, links followed (a rename between
// them can work); none when either cannot be looked at.
std::optional<bool> sameVolume(const std::filesystem::path& a, const std::filesystem::path& b);

// Bytes an unprivileged user may still write on the volume that holds `folder`.
Result<std::uint64_t> availableCapacity(const std::filesystem::path& folder);

// Moves `file` into `folder` as `name`, readable by the owner only. The name
// is claimed first (O_CREAT|O_EXCL, mode 0600), so nothing already there is
// replaced or followed. Across volumes the file is copied and the original
// removed. Gives the new path.
Result<std::filesystem::path> movePrivately(const std::filesystem::path& file, const std::filesystem::path& folder,
                                            const std::string& name);

// Removes `item` with everything in it: a folder, a file or a link (never what
// it points to); nothing there is no error. A folder that this user may not
// list or empty (a tree unpacked read-only) is first given its owner's
// read, write and search permission, so it goes too. The error's message is
// the system's text.
Result<void> removeTree(const std::filesystem::path& item);

// Creates `folder` and its missing parents, the last one with mode 0700; an
// existing folder is accepted.
Result<void> ensureFolder(const std::filesystem::path& folder);

}  // namespace pellora::files
