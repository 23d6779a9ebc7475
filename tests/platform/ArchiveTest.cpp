// Unpacking real zip archives: what lands in the folder, what is refused, and
// that nothing is ever written outside it.

#include "platform/Archive.h"

#include "support/TempDir.h"
#include "support/ZipBuilder.h"

#include <gtest/gtest.h>

namespace pellora::test {
namespace {

namespace fs = std::filesystem;
using Kind = ZipEntry::Kind;

// Every path below `folder`, relative, with a trailing "/" for folders and "@" for links.
std::vector<std::string> listing(const fs::path& folder)
{
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = fs::relative(it->path(), folder).string();
        if (it->is_symlink()) name += "@";
        else if (it->is_directory()) name += "/";
        found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(staging); }

    TempDir dir;
    const fs::path staging = dir / "root/staging";
    const fs::path zip = dir / "pack.zip";
};

TEST_F(ArchiveTest, UnpacksFilesAndFolders)
{
    writeZip(zip, {{.name = "manifest.json", .data = "{}"},
                   {.name = "tts/", .kind = Kind::folder},
                   {.name = "tts/kitten/tokens.txt", .data = "a 1\n"},
                   {.name = "ggml-tiny.en.bin", .size = 100000}});
    auto result = archive::unpackZip(zip, staging);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(listing(staging), (std::vector<std::string>{"ggml-tiny.en.bin", "manifest.json", "tts/", "tts/kitten/",
                                                          "tts/kitten/tokens.txt"}));
    EXPECT_EQ(readFile(staging / "tts/kitten/tokens.txt"), "a 1\n");
    EXPECT_EQ(fs::file_size(staging / "ggml-tiny.en.bin"), 100000u);
}

// Entries that would land outside the folder fail the whole unpacking, as an
// archive tool's exit status and message would; links are left out silently.
TEST_F(ArchiveTest, NothingLandsOutsideTheFolder)
{
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::optional<std::string> message;  // none: the unpacking succeeds
        std::vector<std::string> unpacked;
    } cases[] = {
        {"a parent-folder entry", {{.name = "ok.txt", .data = "1"}, {.name = "../escaped.txt", .data = "x"}},
         "../escaped.txt: Path contains '..'\n", {"ok.txt"}},
        {"a parent folder in the middle", {{.name = "tts/../../escaped.txt", .data = "x"}},
         "tts/../../escaped.txt: Path contains '..'\n", {}},
        {"an absolute path", {{.name = (dir / "root/escaped.txt").string(), .data = "x"}},
         (dir / "root/escaped.txt").string() + ": Path is absolute\n", {}},
        {"a link out and a file through it",
         {{.name = "out", .data = (dir / "root").string(), .kind = Kind::symlink},
          {.name = "out/escaped.txt", .data = "x"}},
         std::nullopt, {"out/", "out/escaped.txt"}},
        {"a link to a file", {{.name = "passwd", .data = "/etc/passwd", .kind = Kind::symlink}}, std::nullopt, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(staging);
        fs::create_directories(staging);
        writeZip(zip, c.entries);
        auto result = archive::unpackZip(zip, staging);
        if (c.message) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().code, 1);
            EXPECT_EQ(result.error().message, *c.message);
        } else {
            EXPECT_TRUE(result.ok()) << result.error().message;
        }
        EXPECT_EQ(listing(staging), c.unpacked);
        std::vector<std::string> beside;
        for (const auto& entry : listing(dir / "root"))
            if (!entry.starts_with("staging/")) beside.push_back(entry);
        EXPECT_EQ(beside, std::vector<std::string>{}) << "nothing beside the folder";
    }
}

TEST_F(ArchiveTest, ALinkAlreadyInTheFolderIsNeverWrittenThrough)
{
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", staging / "tts");
    writeZip(zip, {{.name = "tts/model.onnx", .data = "x"}});
    auto result = archive::unpackZip(zip, staging);
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST_F(ArchiveTest, AFileThatIsNoZipFailsWithTheReadersMessage)
{
    dir.write("pack.zip", "this is not a zip archive");
    auto result = archive::unpackZip(zip, staging);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, 1);
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_TRUE(result.error().message.ends_with("\n"));
    auto missing = archive::unpackZip(dir / "missing.zip", staging);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().message.ends_with("\n"));
}

}  // namespace
}  // namespace pellora::test
