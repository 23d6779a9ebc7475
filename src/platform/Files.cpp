#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace pellora::files {

namespace fs = std::filesystem;

namespace {

std::error_code lastError()
{
    return {errno, std::generic_category()};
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
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::error_code writeAll(int fd, std::string_view bytes)
{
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

std::error_code ensureFolder(const fs::path& folder)
{
    if (folder.empty() || ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
    if (errno != ENOENT) return lastError();
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (error) return error;
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
    return lastError();
}

std::error_code readAll(const fs::path& file, std::string& contents)
{
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return lastError();
    contents.clear();
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        contents.append(buffer, static_cast<std::size_t>(n));
    }
}

std::error_code replaceAtomically(const fs::path& file, std::string_view contents)
{
    const fs::path folder = file.parent_path();
    if (auto error = ensureFolder(folder)) return error;

    // mkostemp opens with O_RDWR|O_CREAT|O_EXCL and mode 0600.
    std::string temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) return lastError();

    std::error_code error = writeAll(fd.get(), contents);
    if (!error && ::fsync(fd.get()) != 0) error = lastError();
    if (!error && ::close(fd.release()) != 0) error = lastError();
    if (!error && ::rename(temporary.c_str(), file.c_str()) != 0) error = lastError();
    if (error) {
        ::unlink(temporary.c_str());
        return error;
    }
    // The rename is durable once the folder's entry is on disk.
    Descriptor directory(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) ::fsync(directory.get());
    return {};
}

Result<std::uint64_t> availableCapacity(const fs::path& folder)
{
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) return errnoError(errno, "无法读取磁盘空间");
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

namespace {

// Copies what remains of `from` into `to`, in the kernel where it can.
std::error_code copyContents(int from, int to)
{
    for (;;) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n == 0) return {};
        if (n > 0) continue;
        if (errno == EINTR) continue;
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
        if (auto error = writeAll(to, std::string_view(buffer, static_cast<std::size_t>(n)))) return error;
    }
}

}  // namespace

Result<fs::path> movePrivately(const fs::path& file, const fs::path& folder, const std::string& name)
{
    const fs::path target = folder / name;
    Descriptor claimed(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!claimed.valid()) return errnoError(errno, "无法在临时文件夹中创建文件");
    if (::rename(file.c_str(), target.c_str()) == 0) return target;
    if (errno != EXDEV) {
        const int code = errno;
        ::unlink(target.c_str());
        return errnoError(code, "无法移动下载的文件");
    }
    Descriptor source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::error_code error = source.valid() ? copyContents(source.get(), claimed.get()) : lastError();
    if (!error && ::close(claimed.release()) != 0) error = lastError();
    if (error) {
        ::unlink(target.c_str());
        return errnoError(error.value(), "无法移动下载的文件");
    }
    ::unlink(file.c_str());
    return target;
}

}  // namespace pellora::files
