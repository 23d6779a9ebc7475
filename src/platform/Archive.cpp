#include "platform/Archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

namespace pellora::archive {

namespace fs = std::filesystem;

namespace {

constexpr int kFailureStatus = 1;
// Entry names are checked for absolute paths here, before they are placed
// under the (absolute) folder; libarchive checks the rest once more.
constexpr int kSecureFlags = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;

struct ReaderFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};

Error failure(const std::string& entry, struct archive* a)
{
    const char* text = archive_error_string(a);
    std::string line = entry.empty() ? std::string() : entry + ": ";
    line += text ? text : "unknown error";
    return {kFailureStatus, line + "\n"};
}

// Only plain files and folders are written; links and special files are not.
bool isWanted(struct archive_entry* entry)
{
    if (archive_entry_hardlink(entry)) return false;
    auto type = archive_entry_filetype(entry);
    return type == AE_IFREG || type == AE_IFDIR;
}

// What is unpacked is moved and removed afterwards, and a folder can only be
// emptied, a file only replaced, by a user who may write it: an archive made
// from a read-only tree (folders 0555) would otherwise leave files that can
// never leave the folder. The owner gets read and write (and search for
// folders); the rest of the mode is the archive's.
void giveOwnerWriteAccess(struct archive_entry* entry)
{
    const mode_t owner = archive_entry_filetype(entry) == AE_IFDIR ? S_IRWXU : S_IRUSR | S_IWUSR;
    archive_entry_set_perm(entry, archive_entry_perm(entry) | owner);
}

// Why a name may not be written under the folder, if it may not.
const char* refusal(const std::string& name)
{
    if (name.empty()) return "Invalid empty pathname";
    if (name.front() == '/') return "Path is absolute";
    for (const auto& part : fs::path(name))
        if (part == "..") return "Path contains '..'";
    return nullptr;
}

using Reader = std::unique_ptr<struct archive, ReaderFree>;

// A reader of `zip`, or the error an archive tool would report.
Result<Reader> openZip(const fs::path& zip)
{
    Reader reader(archive_read_new());
    if (!reader) return Error{kFailureStatus, "out of memory\n"};
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), zip.c_str(), 1 << 16) != ARCHIVE_OK)
        return failure(zip.string(), reader.get());
    return reader;
}

// A full volume gets a code of its own, so that the caller can say what helps.
bool volumeFull(struct archive* a)
{
    int code = archive_errno(a);
    return code == ENOSPC || code == EDQUOT;
}

Error writeFailure(const std::string& entry, struct archive* writer)
{
    Error error = failure(entry, writer);
    if (volumeFull(writer)) error.code = archive_errno(writer);
    return error;
}

}  // namespace

Result<Declared> declaredContents(const fs::path& zip)
{
    auto reader = openZip(zip);
    if (!reader) return reader.error();
    Declared declared;
    for (;;) {
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader.value().get(), &entry);
        if (r == ARCHIVE_EOF) return declared;
        if (r < ARCHIVE_WARN) return failure({}, reader.value().get());
        ++declared.entries;
        // A hostile zip64 directory declares sizes near 2^63: the sum stops
        // at the largest value, which no check takes for a small archive.
        if (isWanted(entry) && archive_entry_size_is_set(entry)) {
            const std::int64_t size = std::max<la_int64_t>(archive_entry_size(entry), 0);
            declared.bytes = size > INT64_MAX - declared.bytes ? INT64_MAX : declared.bytes + size;
        }
    }
}

Result<void> unpackZip(const fs::path& zip, const fs::path& folder, const UnpackOptions& options)
{
    // Without links on the way to the folder, any link met below it is one
    // that should not be there, and libarchive refuses to write through it.
    std::error_code error;
    const fs::path root = fs::canonical(folder, error);
    if (error) return Error{kFailureStatus, folder.string() + ": " + error.message() + "\n"};
    auto opened = openZip(zip);
    if (!opened) return opened.error();
    struct archive* reader = opened.value().get();
    std::unique_ptr<struct archive, WriterFree> writer(archive_write_disk_new());
    if (!writer) return Error{kFailureStatus, "out of memory\n"};
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | kSecureFlags);
    auto cancelled = [&] { return options.cancellation && options.cancellation->isCancelled(); };
    const Error cancellation{ECANCELED, "cancelled\n"};

    for (;;) {
        if (cancelled()) return cancellation;
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return failure({}, reader);
        std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        if (!isWanted(entry)) continue;
        if (const char* reason = refusal(name)) return Error{kFailureStatus, name + ": " + reason + "\n"};
        archive_entry_set_pathname(entry, (root / name).c_str());
        giveOwnerWriteAccess(entry);
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return writeFailure(name, writer.get());
        // What this entry took from the archive so far against what it gave.
        const la_int64_t packedStart = archive_filter_bytes(reader, -1);
        la_int64_t unpacked = 0;
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        while ((r = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
            if (cancelled()) return cancellation;
            // libarchive reports a failed or short write as a mere warning.
            if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                return writeFailure(name, writer.get());
            unpacked = std::max<la_int64_t>(unpacked, offset + static_cast<la_int64_t>(size));
            const la_int64_t packed = archive_filter_bytes(reader, -1) - packedStart;
            if (options.maxRatio > 0 && unpacked > options.ratioFloor
                && static_cast<double>(unpacked) > options.maxRatio * static_cast<double>(std::max<la_int64_t>(packed, 1)))
                return Error{kFailureStatus, name + ": Compression ratio is too high\n"};
        }
        if (r != ARCHIVE_EOF) return failure(name, reader);
        r = archive_write_finish_entry(writer.get());
        if (r < ARCHIVE_WARN || (r == ARCHIVE_WARN && volumeFull(writer.get()))) return writeFailure(name, writer.get());
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return writeFailure({}, writer.get());
    return {};
}

}  // namespace pellora::archive
