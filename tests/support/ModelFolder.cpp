/*
 * Builds a model folder from copied files and a linked data directory.
 */
#include "support/ModelFolder.h"

namespace pellora::test {

namespace fs = std::filesystem;

fs::path copyModelFolder(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to);
    for (auto file : {"model.fp32.onnx", "voices.bin", "tokens.txt"}) fs::copy_file(from / file, to / file);
    // Reuses the link's stored target, so `from` must hold a symlink here, not a real directory.
    fs::create_directory_symlink(fs::read_symlink(from / "espeak-ng-data"), to / "espeak-ng-data");
    return to;
}

}  // namespace pellora::test
