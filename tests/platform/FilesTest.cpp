#include "platform/Files.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;
namespace files = pellora::files;
using pellora::test::readFile;
using pellora::test::TempDir;

TEST(Files, ReadAllGivesTheWholeFileByteForByte)
{
    TempDir dir;
    std::string contents(100000, 'x');  // more than one read's worth
    contents += std::string("\0佩洛拉\n", 11);
    dir.write("data.bin", contents);
    auto read = files::readAll(dir / "data.bin");
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read.value(), contents);
}

// Every failure names its cause: the errno value as the code, the system's text as the message.
struct ReadFailure {
    const char* name;
    const char* path;  // below the test's folder, which holds "file" and "folder/"
    int code;
};

class FilesReadFailure : public ::testing::TestWithParam<ReadFailure> {};

TEST_P(FilesReadFailure, IsAnErrorWithTheSystemCode)
{
    TempDir dir;
    dir.write("file", "x");
    fs::create_directory(dir / "folder");
    auto read = files::readAll(dir / GetParam().path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, GetParam().code);
    EXPECT_EQ(read.error().message, std::strerror(GetParam().code));
}

INSTANTIATE_TEST_SUITE_P(Files, FilesReadFailure,
                         ::testing::Values(ReadFailure{"Missing", "missing.json", ENOENT},
                                           ReadFailure{"FolderOnTheWayIsAFile", "file/inner.json", ENOTDIR},
                                           ReadFailure{"AFolder", "folder", EISDIR}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Files, ReplaceCreatesTheFoldersAndAPrivateFileWithNothingLeftBeside)
{
    TempDir dir;
    const fs::path file = dir / "a" / "b" / "defaults.json";
    ASSERT_TRUE(files::replaceAtomically(file, "one\n").ok());
    ASSERT_TRUE(files::replaceAtomically(file, "two\n").ok());
    EXPECT_EQ(readFile(file), "two\n");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a" / "b"), fs::directory_iterator{}), 1);
}

TEST(Files, ReplaceFailureIsAnErrorAndKeepsWhatWasThere)
{
    TempDir dir;
    dir.write("file", "kept");
    auto underFile = files::replaceAtomically(dir / "file" / "inner.json", "lost");
    ASSERT_FALSE(underFile.ok());
    EXPECT_EQ(underFile.error().code, ENOTDIR);
    EXPECT_EQ(readFile(dir / "file"), "kept");

    fs::create_directory(dir / "taken");
    dir.write("taken/child", "x");  // a folder that is not empty cannot be renamed over
    auto overFolder = files::replaceAtomically(dir / "taken", "lost");
    ASSERT_FALSE(overFolder.ok());
    EXPECT_EQ(overFolder.error().code, EISDIR);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);  // no temporary left
}
