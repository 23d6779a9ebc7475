#pragma once
// What a message carries after its head: bytes in memory, or the contents of
// a regular file, which a socket sends straight from the system's file cache
// without copying them through this process. Move-only, so a file is closed
// exactly once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellora {

class Body {
public:
    Body() = default;
    explicit Body(std::string text) : text_(std::move(text)) {}
    ~Body();
    Body(Body&& other) noexcept;
    Body& operator=(Body&& other) noexcept;
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    // The whole file: held open at its present size when it is a regular
    // file, read into memory otherwise. None when it cannot be opened or read
    // (a folder, for one). A regular file is read as it is when sent; one
    // that has shrunk by then makes the send fail.
    static std::optional<Body> ofFile(const std::filesystem::path& path);

    std::size_t size() const { return text_.size() + fileSize_; }
    std::string_view text() const { return text_; }  // the bytes in memory, sent first
    int file() const { return file_; }                // -1 when all is in memory
    std::size_t fileSize() const { return fileSize_; }

private:
    void close();

    std::string text_;
    int file_ = -1;
    std::size_t fileSize_ = 0;
};

}  // namespace pellora
