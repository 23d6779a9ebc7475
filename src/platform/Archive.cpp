#include "platform/Archive.h"

#include <archive.h>
#include <archive_entry.h>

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

// Why a name may not be written under the folder, if it may not.
const char* refusal(const std::string& name)
{
    if (name.empty()) return "Invalid empty pathname";
    if (name.front() == '/') return "Path is absolute";
    for (const auto& part : fs::path(name))
        if (part == "..") return "Path contains '..'";
    return nullptr;
}

}  // namespace

Result<void> unpackZip(const fs::path& zip, const fs::path& folder)
{
    // Without links on the way to the folder, any link met below it is one
    // that should not be there, and libarchive refuses to write through it.
    std::error_code error;
    const fs::path root = fs::canonical(folder, error);
    if (error) return Error{kFailureStatus, folder.string() + ": " + error.message() + "\n"};
    std::unique_ptr<struct archive, ReaderFree> reader(archive_read_new());
    std::unique_ptr<struct archive, WriterFree> writer(archive_write_disk_new());
    if (!reader || !writer) return Error{kFailureStatus, "out of memory\n"};
    archive_read_support_format_zip(reader.get());
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | kSecureFlags);
    if (archive_read_open_filename(reader.get(), zip.c_str(), 1 << 16) != ARCHIVE_OK)
        return failure(zip.string(), reader.get());

    for (;;) {
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return failure({}, reader.get());
        std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        if (!isWanted(entry)) continue;
        if (const char* reason = refusal(name)) return Error{kFailureStatus, name + ": " + reason + "\n"};
        archive_entry_set_pathname(entry, (root / name).c_str());
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return failure(name, writer.get());
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
                return failure(name, writer.get());
        }
        if (r != ARCHIVE_EOF) return failure(name, reader.get());
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return failure(name, writer.get());
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return failure({}, writer.get());
    return {};
}

}  // namespace pellora::archive
