#pragma once
// Real zip archives for tests, written by Python's zipfile: names exactly as
// given ("../" and leading "/" included), folders and symbolic links, with
// the permission bits a Unix zip stores.
//
//   writeZip(dir / "pack.zip", {{.name = "manifest.json", .data = "{}"},
//                               {.name = "tts/", .kind = ZipEntry::Kind::folder}});

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellora::test {

struct ZipEntry {
    enum class Kind { file, folder, symlink };
    std::string name;
    std::string data{};                  // a file's contents, or a link's target
    Kind kind = Kind::file;
    std::optional<std::size_t> size{};   // a file of this many pseudo-random bytes instead of `data`
    std::optional<std::size_t> zeros{};  // a file of this many zero bytes, deflated
    std::optional<unsigned> mode{};      // permission bits; else 0755 for folders, 0644 for files
};

// Writes the archive; aborts the test program when Python fails.
void writeZip(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries);

// An archive as a hostile host could craft it: each entry's zip64 fields, in
// its local header and in the central directory alike, declare that it
// unpacks to `declared` bytes, while it holds an empty deflate stream.
struct DeclaredEntry {
    std::string name;
    std::uint64_t declared;
};
void writeZipDeclaring(const std::filesystem::path& zip, const std::vector<DeclaredEntry>& entries);

}  // namespace pellora::test
