#pragma once
// A read-only run of bytes that owns its storage: a string, or the mapping of
// a whole file. Move-only, so a mapping is released exactly once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellora {

class Bytes {
public:
    Bytes() = default;
    explicit Bytes(std::string text) : owned_(std::move(text)) {}
    ~Bytes();
    Bytes(Bytes&& other) noexcept;
    Bytes& operator=(Bytes&& other) noexcept;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;

    // The whole file, memory-mapped when it is a regular file, read otherwise.
    // None when it cannot be opened or read (a folder, for one).
    static std::optional<Bytes> readFile(const std::filesystem::path& path);

    std::string_view view() const { return mapped_ ? std::string_view(mapped_, mappedSize_) : owned_; }
    std::size_t size() const { return view().size(); }

private:
    void unmap();

    std::string owned_;
    const char* mapped_ = nullptr;
    std::size_t mappedSize_ = 0;
};

}  // namespace pellora
