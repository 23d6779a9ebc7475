#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace pellora::files {

namespace fs = std::filesystem;

namespace {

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
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Result<void> writeAll(int fd, std::string_view bytes)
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

Result<void> ensureFolder(const fs::path& folder)
{
    if (folder.empty() || ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
    if (errno != ENOENT) return lastError();
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (error) return Error{error.value(), error.message()};
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
    return lastError();
}

}  // namespace

Result<std::string> readAll(const fs::path& file)
{
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return lastError();
    std::string contents;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) return contents;
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        contents.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<void> replaceAtomically(const fs::path& file, std::string_view contents)
{
    const fs::path folder = file.parent_path();
    if (auto made = ensureFolder(folder); !made) return made;

    // mkostemp opens with O_RDWR|O_CREAT|O_EXCL and mode 0600.
    std::string temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) return lastError();

    Result<void> written = writeAll(fd.get(), contents);
    if (written && ::fsync(fd.get()) != 0) written = lastError();
    if (written && ::close(fd.release()) != 0) written = lastError();
    if (written && ::rename(temporary.c_str(), file.c_str()) != 0) written = lastError();
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    // The rename is durable once the folder's entry is on disk.
    Descriptor directory(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) ::fsync(directory.get());
    return {};
}

}  // namespace pellora::files
