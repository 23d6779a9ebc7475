/*
 * Builds a body from a path and manages the descriptor it may own. A regular file's descriptor
 * passes into the object, which closes it on destruction or when assigned over; other content is
 * read to its end and the descriptor closed at once.
 */
#include "platform/Body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pellora {

namespace {

// Reads to the end, for what is not a regular file.
std::optional<std::string> readAll(int fd)
{
    std::string text;
    char chunk[16384];
    for (;;) {
        ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count == 0) return text;
        // A read interrupted by a signal is retried; another error discards the text gathered so
        // far.
        if (count > 0)
            text.append(chunk, static_cast<std::size_t>(count));
        else if (errno != EINTR)
            return std::nullopt;
    }
}

}  // namespace

Body::~Body()
{
    close();
}

Body::Body(Body&& other) noexcept
    : text_(std::move(other.text_)),
      file_(std::exchange(other.file_, -1)),
      fileSize_(std::exchange(other.fileSize_, 0))
{
}

Body& Body::operator=(Body&& other) noexcept
{
    // Without this check, a self-move would close the file it is meant to keep.
    if (this != &other) {
        close();
        text_ = std::move(other.text_);
        file_ = std::exchange(other.file_, -1);
        fileSize_ = std::exchange(other.fileSize_, 0);
    }
    return *this;
}

void Body::close()
{
    if (file_ >= 0) ::close(file_);
    file_ = -1;
    fileSize_ = 0;
}

std::optional<Body> Body::ofFile(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        Body body;
        body.file_ = fd;
        body.fileSize_ = static_cast<std::size_t>(info.st_size);
        return body;
    }
    // A folder opens read-only but fails here, which gives none.
    auto text = readAll(fd);
    ::close(fd);
    if (!text) return std::nullopt;
    return Body(std::move(*text));
}

}  // namespace pellora
