#pragma once
// Unpacking zip archives in process, with libarchive, into a folder that
// nothing in the archive can leave: entries with absolute paths or ".."
// components are refused, symbolic and hard links are skipped, and no entry
// is written through a link that is already there. Whatever modes the archive
// gives, the user may write what is unpacked (and so move and remove it).

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/Cancellation.h"
#include "platform/Result.h"

namespace pellora::archive {

// What the entries of a zip archive say they hold, read from its directory
// without unpacking anything.
struct Declared {
    std::int64_t bytes = 0;  // the unpacked sizes added up, INT64_MAX at most
    std::int64_t entries = 0;
};
Result<Declared> declaredContents(const std::filesystem::path& zip);

struct UnpackOptions {
    // Checked between blocks; once cancelled the unpacking stops with ECANCELED.
    std::shared_ptr<const Cancellation> cancellation{};
    // No entry may unpack to more than this many times the bytes it takes in
    // the archive once it has passed `ratioFloor` bytes: a zip bomb stops
    // early instead of filling the disk. 0: no limit.
    double maxRatio = 0;
    std::int64_t ratioFloor = std::int64_t{1} << 20;
};

// Unpacks `zip` into `folder`, which must exist. Behaves as an archive tool
// run as a child would: the error's message is what the tool would write to
// its standard error, one line per problem, each ending in a line break; its
// code is the exit status such a tool gives (1), except ENOSPC or EDQUOT when
// the volume is full and ECANCELED after a cancel. Stops at the first
// problem; a write that fails or falls short is one. An entry that holds more
// than it declares is cut off there, which is a problem too.
Result<void> unpackZip(const std::filesystem::path& zip, const std::filesystem::path& folder,
                       const UnpackOptions& options = {});

}  // namespace pellora::archive
