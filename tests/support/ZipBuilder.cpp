/*
 * Builds test archives in two ways. The first turns its entries into a JSON list, saves that in a
 * scratch folder and feeds it to a Python script that writes the zip. The second needs no script:
 * it lays out the zip records byte by byte, so that the declared sizes can differ from the real
 * contents. It collects local records and central directory in two buffers and joins them at the
 * end.
 */
#include "support/ZipBuilder.h"

#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace pellora::test {

namespace {

// Contents travel to the script as hexadecimal: they may be any bytes, which JSON text cannot carry.
std::string hex(const std::string& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // Unsigned, so that a byte such as 0xAF gives indexes 10 and 15 ("af"); a signed char could
    // give a negative one.
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

}  // namespace

void writeZip(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : entries) {
        nlohmann::json item = {{"name", entry.name}};
        switch (entry.kind) {
        case ZipEntry::Kind::file: item["kind"] = "file"; item["hex"] = hex(entry.data); break;
        case ZipEntry::Kind::folder: item["kind"] = "dir"; break;
        case ZipEntry::Kind::symlink: item["kind"] = "symlink"; item["target"] = entry.data; break;
        }
        // An unset option leaves no key, while one set to 0 is still sent.
        if (entry.size) item["size"] = *entry.size;
        if (entry.zeros) item["zeros"] = *entry.zeros;
        if (entry.mode) item["mode"] = *entry.mode;
        list.push_back(item);
    }
    TempDir scratch;
    auto spec = scratch.write("entries.json", list.dump());
    std::string command = "/usr/bin/python3 '" PELLORA_TEST_SUPPORT_DIR "/make_zip.py' '" + zip.string() + "' < '"
                          + spec.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot write test archive " + zip.string());
}

namespace {

// Little-endian fields, as zip has them.
struct Bytes {
    std::string out;
    template <typename T>
    Bytes& put(T value)
    {
        // The width of T decides how many bytes are written: a 16-bit 0x5821 becomes 21 58.
        // Callers therefore name the type for plain literals, which would otherwise go out as int.
        for (std::size_t i = 0; i < sizeof(T); ++i) out += static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i) & 0xFF);
        return *this;
    }
    Bytes& put(const std::string& text)
    {
        out += text;
        return *this;
    }
};

}  // namespace

void writeZipDeclaring(const std::filesystem::path& zip, const std::vector<DeclaredEntry>& entries)
{
    // The length is explicit because the text ends in a zero byte, which a plain C string would
    // lose.
    const std::string emptyDeflate("\x03\x00", 2);
    constexpr std::uint16_t kZip64Version = 45, kDeflate = 8, kDosDate = 0x5821;  // 2024-01-01
    // In a 32-bit size field this sends the reader to the zip64 extra field.
    constexpr std::uint32_t kInZip64 = 0xFFFFFFFF;
    Bytes file, central;
    for (const auto& entry : entries) {
        Bytes sizes;  // the zip64 extra field: uncompressed, then compressed size
        sizes.put<std::uint16_t>(1).put<std::uint16_t>(16).put(entry.declared).put<std::uint64_t>(emptyDeflate.size());
        // Taken before the local header is appended, as the central directory must point at its
        // start: 0 for the first entry, 53 for the second after a one-letter name (30 + 1 + 20 +
        // 2).
        const auto offset = static_cast<std::uint32_t>(file.out.size());
        file.put<std::uint32_t>(0x04034b50).put(kZip64Version).put<std::uint16_t>(0).put(kDeflate)
            .put<std::uint16_t>(0).put(kDosDate).put<std::uint32_t>(0).put(kInZip64).put(kInZip64)
            .put(static_cast<std::uint16_t>(entry.name.size())).put(static_cast<std::uint16_t>(sizes.out.size()))
            .put(entry.name).put(sizes.out).put(emptyDeflate);
        // The 3 in the high byte marks a Unix origin, so the upper half of the attributes reads as
        // mode 0100644.
        central.put<std::uint32_t>(0x02014b50).put<std::uint16_t>(3 << 8 | kZip64Version).put(kZip64Version)
            .put<std::uint16_t>(0).put(kDeflate).put<std::uint16_t>(0).put(kDosDate).put<std::uint32_t>(0)
            .put(kInZip64).put(kInZip64).put(static_cast<std::uint16_t>(entry.name.size()))
            .put(static_cast<std::uint16_t>(sizes.out.size())).put<std::uint16_t>(0).put<std::uint16_t>(0)
            .put<std::uint16_t>(0).put<std::uint32_t>(0100644u << 16).put(offset).put(entry.name).put(sizes.out);
    }
    const auto centralOffset = static_cast<std::uint32_t>(file.out.size());
    const auto count = static_cast<std::uint16_t>(entries.size());
    file.put(central.out).put<std::uint32_t>(0x06054b50).put<std::uint16_t>(0).put<std::uint16_t>(0).put(count)
        .put(count).put(static_cast<std::uint32_t>(central.out.size())).put(centralOffset).put<std::uint16_t>(0);
    std::ofstream(zip, std::ios::binary) << file.out;
}

}  // namespace pellora::test
