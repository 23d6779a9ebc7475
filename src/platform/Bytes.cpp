#include "platform/Bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace pellora {

namespace {

// Reads to the end; for what cannot be mapped (an empty file, a pipe).
std::optional<std::string> readAll(int fd)
{
    std::string text;
    char chunk[16384];
    for (;;) {
        ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count == 0) return text;
        if (count > 0)
            text.append(chunk, static_cast<std::size_t>(count));
        else if (errno != EINTR)
            return std::nullopt;
    }
}

}  // namespace

Bytes::~Bytes()
{
    unmap();
}

Bytes::Bytes(Bytes&& other) noexcept
    : owned_(std::move(other.owned_)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mappedSize_(std::exchange(other.mappedSize_, 0))
{
}

Bytes& Bytes::operator=(Bytes&& other) noexcept
{
    if (this != &other) {
        unmap();
        owned_ = std::move(other.owned_);
        mapped_ = std::exchange(other.mapped_, nullptr);
        mappedSize_ = std::exchange(other.mappedSize_, 0);
    }
    return *this;
}

void Bytes::unmap()
{
    if (mapped_) ::munmap(const_cast<char*>(mapped_), mappedSize_);
    mapped_ = nullptr;
    mappedSize_ = 0;
}

std::optional<Bytes> Bytes::readFile(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<Bytes> bytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        auto size = static_cast<std::size_t>(info.st_size);
        // Reading a mapping past the end of a file that shrank meanwhile
        // faults; handed to a socket, the kernel's copy fails with an error
        // instead, which is how the origin uses it.
        void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapping != MAP_FAILED) {
            bytes.emplace();
            bytes->mapped_ = static_cast<const char*>(mapping);
            bytes->mappedSize_ = size;
        }
    }
    if (!bytes)
        if (auto text = readAll(fd)) bytes.emplace(std::move(*text));
    ::close(fd);
    return bytes;
}

}  // namespace pellora
