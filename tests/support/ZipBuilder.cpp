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
        if (entry.size) item["size"] = *entry.size;
        if (entry.zeros) item["zeros"] = *entry.zeros;
        list.push_back(item);
    }
    TempDir scratch;
    auto spec = scratch.write("entries.json", list.dump());
    std::string command = "/usr/bin/python3 '" PELLORA_TEST_SUPPORT_DIR "/make_zip.py' '" + zip.string() + "' < '"
                          + spec.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot write test archive " + zip.string());
}

}  // namespace pellora::test
