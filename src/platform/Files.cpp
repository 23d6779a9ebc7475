/*
 * Wraps POSIX file calls and std::filesystem to read, replace, move and remove files, with
 * failures mostly returned as a Result that carries the errno value. The writers share one
 * pattern: create a new file exclusively with mode 0600, fill it through writeAll, close it
 * explicitly so that a late write error is seen, and only then report success. Private temporary
 * files go to the folder privateTemporaryDir picks, and the stale sweep looks only at the runtime
 * folder. The one state kept between calls is the fallback folder, made at most once per process.
 */
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

namespace pellora::files {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to be called straight after the failing call, before another system call
// can overwrite the value.
Error lastError()
{
    return errnoError(errno, "");
}

// Closes the descriptor on every path out of a scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor to the caller and leaves -1 behind, so the destructor does not close it
    // a second time.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Result<void> writeAll(int fd, std::string_view bytes)
{
    // A write may take only part of the bytes: of 10000, a first call that takes 4096 leaves 5904
    // for the next round. An interrupted call is simply repeated.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Result<void> ensureFolder(const fs::path& folder)
{
    // An empty path counts as success, because the parent of a bare file name such as "a.json" is
    // empty and means the current folder.
    if (folder.empty() || ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
    if (errno != ENOENT) return lastError();
    std::error_code error;
    // Only reached when a parent is missing. The parents get the default mode under the umask; the
    // 0700 applies to the last folder alone.
    fs::create_directories(folder.parent_path(), error);
    if (error) return Error{error.value(), error.message()};
    // EEXIST is accepted again here, since another thread or process may have made the folder in
    // the meantime.
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
    return lastError();
}

namespace {

// Gives the folders of the tree at `item`, top down, the owner's read, write
// and search permission, so that each can be listed and emptied. Links are
// not followed; what cannot be changed is left for the removal to report.
void openForRemoval(const fs::path& item)
{
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    // The mask 07777 drops the file type bits and keeps the rest of the mode: 0555 becomes 0755.
    // This must come before the listing below, which needs read and search permission.
    if ((info.st_mode & S_IRWXU) != S_IRWXU) ::chmod(item.c_str(), (info.st_mode & 07777) | S_IRWXU);
    std::error_code error;
    for (fs::directory_iterator it(item, error), end; !error && it != end; it.increment(error))
        openForRemoval(it->path());
}

}  // namespace

Result<void> removeTree(const fs::path& item)
{
    std::error_code error;
    // The plain removal is tried first, so permissions are changed only in trees that resist it.
    // An item that does not exist sets no error.
    fs::remove_all(item, error);
    if (!error) return {};
    openForRemoval(item);
    error.clear();
    fs::remove_all(item, error);
    if (error) return Error{error.value(), error.message()};
    return {};
}

Result<std::string> readAll(const fs::path& file)
{
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return lastError();
    std::string contents;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // End of file is the normal way out; an empty file gives an empty string.
        if (n == 0) return contents;
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        contents.append(buffer, static_cast<std::size_t>(n));
    }
}

namespace {

// The temporary files of replaceAtomically are named "." + the file's name +
// "." + the six characters mkostemp puts in place of this.
constexpr std::string_view kTemporarySuffix = "XXXXXX";

// For "a.json" this gives ".a.json.", so a temporary file has a name like ".a.json.Ab12Cd".
std::string temporaryPrefix(const fs::path& file)
{
    return "." + file.filename().string() + ".";
}

}  // namespace

Result<void> replaceAtomically(const fs::path& file, std::string_view contents)
{
    const fs::path folder = file.parent_path();
    if (auto made = ensureFolder(folder); !made) return made;

    // mkostemp opens with O_RDWR|O_CREAT|O_EXCL and mode 0600.
    std::string temporary = (folder / (temporaryPrefix(file) + std::string(kTemporarySuffix))).string();
    // mkostemp writes the chosen characters into `temporary` itself, so the rename and unlink
    // below use the real name.
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) return lastError();

    Result<void> written = writeAll(fd.get(), contents);
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on a file whose contents were not yet stored.
    if (written && ::fsync(fd.get()) != 0) written = lastError();
    if (written && ::close(fd.release()) != 0) written = lastError();
    if (written && ::rename(temporary.c_str(), file.c_str()) != 0) written = lastError();
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    // The rename is durable once the folder's entry is on disk.
    Descriptor directory(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is not reported: the new file is already in place by now.
    if (directory.valid()) ::fsync(directory.get());
    return {};
}

void removeLeftTemporaries(const fs::path& file)
{
    const std::string prefix = temporaryPrefix(file);
    auto isLeftTemporary = [&](std::string_view name) {
        // The exact length keeps apart files that share a prefix. For "a.json" the prefix has 8
        // characters, so only names of 14 match; ".a.json.bak.Ab12Cd", which belongs to
        // "a.json.bak", has 18 and stays.
        if (!name.starts_with(prefix) || name.size() != prefix.size() + kTemporarySuffix.size()) return false;
        return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    };
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // Kept apart from the iterator's error, so trouble with one entry does not end the loop.
        std::error_code ignored;
        // is_regular_file follows links, so a link to a regular file has to be ruled out
        // separately.
        if (isLeftTemporary(it->path().filename().string()) && it->is_regular_file(ignored) && !it->is_symlink(ignored))
            fs::remove(it->path(), ignored);
    }
}

namespace {

// A folder that is this user's alone: a real folder (no link), owned by us,
// closed to everyone else.
bool isPrivateFolder(const fs::path& folder)
{
    struct stat info {};
    // lstat looks at a link itself, which then fails the folder test. Mode 0700 passes; 0750
    // leaves 050 under the mask and is refused.
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

// "pellora" in $XDG_RUNTIME_DIR when that is a private folder of this user;
// the folder itself may not exist yet.
std::optional<fs::path> runtimeFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime || !isPrivateFolder(runtime)) return std::nullopt;
    return fs::path(runtime) / "pellora";
}

}  // namespace

Result<fs::path> privateTemporaryDir()
{
    if (auto folder = runtimeFolder()) {
        // An entry that already exists is not an error yet: the check below decides whether it is
        // usable, and if not, the fallback is taken.
        if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) return errnoError(errno, "mkdir");
        if (isPrivateFolder(*folder)) return *folder;
    }
    // Made once; its name cannot be guessed, so no one can prepare it beforehand.
    static const std::optional<fs::path> fallback = []() -> std::optional<fs::path> {
        std::error_code error;
        fs::path base = fs::temp_directory_path(error);
        if (error) base = "/tmp";
        std::string pattern = (base / "pellora-XXXXXX").string();
        // mkdtemp fills in the pattern in place and makes the folder with mode 0700. A failure is
        // remembered too, so later calls do not try again.
        if (!::mkdtemp(pattern.data())) return std::nullopt;
        return fs::path(pattern);
    }();
    // Checked on each call, since the folder may have been removed or changed after it was made.
    if (!fallback || !isPrivateFolder(*fallback)) return Error{EACCES, "no private temporary folder"};
    return *fallback;
}

Result<fs::path> writePrivateTemporary(std::string_view name, std::string_view contents)
{
    // These names would lead to the folder itself or out of it, so the name must be a single path
    // component.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return Error{EINVAL, "not a file name: " + std::string(name)};
    auto folder = privateTemporaryDir();
    if (!folder) return folder.error();
    fs::path file = folder.value() / name;
    // Replace whatever has the name; a link is removed, not followed.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return errnoError(errno, "unlink");
    // Should something take the name again after the unlink, O_EXCL makes this fail instead of
    // writing into it.
    Descriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return errnoError(errno, "open");
    if (auto written = writeAll(fd.get(), contents); !written) return written.error();
    if (::close(fd.release()) != 0) return errnoError(errno, "close");
    return file;
}

std::size_t removeStalePrivateTemporaries(std::string_view prefix, std::chrono::seconds age)
{
    auto folder = runtimeFolder();
    if (!folder || !isPrivateFolder(*folder)) return 0;
    int fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    // From here the listing owns `fd` and closes it; the number stays valid for fstatat and
    // unlinkat as long as the listing lives.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
    if (!listing) {
        ::close(fd);
        return 0;
    }
    const auto oldest = std::chrono::system_clock::now() - age;
    std::size_t removed = 0;
    // Each entry is judged and removed through the folder's descriptor, by
    // name, without following a link.
    while (const dirent* entry = ::readdir(listing.get())) {
        std::string_view name = entry->d_name;
        if (!name.starts_with(prefix)) continue;
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Also passes over "." and "..", which an empty prefix would let through.
        if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) continue;
        auto changed = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
        // With an age of 60 seconds, an entry changed 50 seconds ago stays and one changed 70
        // seconds ago goes. Only removals that succeed are counted.
        if (changed < oldest && ::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
    }
    return removed;
}

std::optional<bool> sameVolume(const fs::path& a, const fs::path& b)
{
    struct stat first {}, second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return std::nullopt;
    return first.st_dev == second.st_dev;
}

Result<std::uint64_t> availableCapacity(const fs::path& folder)
{
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) return errnoError(errno, "无法读取磁盘空间");
    // Widened before multiplying so that the product has 64 bits: 2000000 free blocks of 4096
    // bytes are 8192000000 bytes, more than 32 bits hold.
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

namespace {

// Copies what remains of `from` into `to`, in the kernel where it can.
Result<void> copyContents(int from, int to)
{
    for (;;) {
        // Null offsets make the kernel use and advance both descriptors' own positions, so each
        // round goes on where the last one ended.
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n == 0) return {};
        if (n > 0) continue;
        if (errno == EINTR) continue;
        // These codes mean that the kernel cannot copy between this pair of files. The loop below
        // then takes over from the current positions.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return lastError();
        break;
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        if (auto written = writeAll(to, std::string_view(buffer, static_cast<std::size_t>(n))); !written) return written;
    }
}

}  // namespace

Result<fs::path> movePrivately(const fs::path& file, const fs::path& folder, const std::string& name)
{
    const fs::path target = folder / name;
    Descriptor claimed(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!claimed.valid()) return errnoError(errno, "无法在临时文件夹中创建文件");
    // On one volume the rename replaces the empty file just claimed, in a single step.
    if (::rename(file.c_str(), target.c_str()) == 0) return target;
    if (errno != EXDEV) {
        // Saved first, because the unlink may change errno.
        const int code = errno;
        ::unlink(target.c_str());
        return errnoError(code, "无法移动下载的文件");
    }
    Descriptor source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    Result<void> copied = source.valid() ? copyContents(source.get(), claimed.get()) : Result<void>(lastError());
    // The original is removed only after the copy and this close have succeeded; on failure the
    // partial target goes and the original stays.
    if (copied && ::close(claimed.release()) != 0) copied = lastError();
    if (!copied) {
        ::unlink(target.c_str());
        return errnoError(copied.error().code, "无法移动下载的文件");
    }
    ::unlink(file.c_str());
    return target;
}

}  // namespace pellora::files
