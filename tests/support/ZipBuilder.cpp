#include "support/ZipBuilder.h"

#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace pellora::test {

void writeZip(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : entries) {
        nlohmann::json item = {{"name", entry.name}};
        switch (entry.kind) {
        case ZipEntry::Kind::file: item["kind"] = "file"; item["data"] = entry.data; break;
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
