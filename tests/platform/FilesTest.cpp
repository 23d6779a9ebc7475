/*
 * Checks pellora::files against a real file system: reading a whole file, replacing one, clearing
 * out old temporaries and removing a tree whose permissions resist it. The tests build their
 * folders in a TempDir, run an operation and then look at the result from outside: contents,
 * modes, error codes and the number of entries left. The clean-up test also depends on
 * process-wide state, $XDG_RUNTIME_DIR, which a small guard object sets and puts back. Its setup
 * has an order: an entry is written first and dated afterwards, since writing would make it new
 * again.
 */
#include "platform/Files.h"

#include "support/NormalUser.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace fs = std::filesystem;
namespace files = pellora::files;
using pellora::test::readFile;
using pellora::test::TempDir;

TEST(Files, ReadAllGivesTheWholeFileByteForByte)
{
    TempDir dir;
    std::string contents(100000, 'x');  // more than one read's worth
    // The length is given because the text starts with a NUL, where a plain C string would end. In
    // UTF-8 it is 1 byte for the NUL, 3 x 3 for the characters and 1 for the line feed: 11.
    contents += std::string("\0佩洛拉\n", 11);
    dir.write("data.bin", contents);
    auto read = files::readAll(dir / "data.bin");
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read.value(), contents);
}

// Every failure names its cause: the errno value as the code, the system's text as the message.
struct ReadFailure {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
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
    // The first call has to create a/ and b/; this one finds the file in place and must overwrite
    // it.
    ASSERT_TRUE(files::replaceAtomically(file, "two\n").ok());
    EXPECT_EQ(readFile(file), "two\n");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);
    // Counts the entries beside and including defaults.json. A temporary left by either call would
    // make it 2.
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
    // The two entries are "file" and "taken".
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);  // no temporary left
}

namespace {

// Sets $XDG_RUNTIME_DIR for the life of the object.
class RuntimeDirectory {
public:
    explicit RuntimeDirectory(const fs::path& folder)
    {
        // Copied into a string before setenv, which may invalidate the pointer getenv returned.
        if (const char* before = std::getenv("XDG_RUNTIME_DIR")) before_ = before;
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    }
    ~RuntimeDirectory()
    {
        if (before_)
            ::setenv("XDG_RUNTIME_DIR", before_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

private:
    // Empty when the variable was not set at all, which the destructor restores with unsetenv; a
    // variable set to an empty string is kept as such.
    std::optional<std::string> before_;
};

// Dates the entry itself (a link, not what it points to) `age` back.
void age(const fs::path& entry, std::chrono::seconds age)
{
    auto then = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    const timespec times[2] = {{then, 0}, {then, 0}};
    // ASSERT_EQ returns from this helper only, so a caller runs on after a failure here, though
    // the test is marked as failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << entry;
}

}  // namespace

TEST(Files, StalePrivateTemporariesGoAndEverythingElseStays)
{
    using namespace std::chrono_literals;
    TempDir runtime;
    fs::permissions(runtime.path(), fs::perms::owner_all);
    // Declared after `runtime`, so it is destroyed first: the variable is put back before the
    // folder it names goes away.
    RuntimeDirectory environment(runtime.path());
    const fs::path folder = runtime / "pellora";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    runtime.write("victim.txt", "keep me");

    struct {
        const char* name;
        std::chrono::seconds age;
        // Three rows say false, and that is the count expected from the removal. The limit is 24
        // hours: 24h + 1min goes, 23h stays.
        bool stays;
    } cases[] = {
        {"pellora-share-1.png", 48h, false},
        {"pellora-share-2.jpg", 24h + 1min, false},
        {"pellora-share-3.png", 23h, true},
        {"pellora-share-4.png", 0s, true},
        {"pellora-share-link.png", 48h, false},  // a link planted there: it goes, its target stays
        {"pellora-share-folder", 48h, true},     // not something the sharing wrote
        {"notes.txt", 48h, true},                // nor this
    };
    for (const auto& c : cases) {
        const fs::path entry = folder / c.name;
        if (std::string_view(c.name).ends_with("link.png"))
            fs::create_symlink(runtime / "victim.txt", entry);
        else if (std::string_view(c.name).ends_with("folder"))
            fs::create_directory(entry);
        else
            runtime.write(std::string("pellora/") + c.name, "poster");
        // Must follow the creation above, which stamps the entry with the current time.
        age(entry, c.age);
    }
    // The link's target is made as old as the link, so its age cannot be what saves it.
    age(runtime / "victim.txt", 48h);

    EXPECT_EQ(files::removeStalePrivateTemporaries("pellora-share-", 24h), 3u);
    // symlink_status asks about the entry itself; a plain exists would answer for the link's
    // target.
    for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(folder / c.name)), c.stays) << c.name;
    EXPECT_EQ(readFile(runtime / "victim.txt"), "keep me");

    // A runtime folder that others may enter is not used, so nothing is removed from it.
    age(folder / "pellora-share-3.png", 48h);
    // Mode 0750. The file dated just above is now past the limit, so the folder's mode is the one
    // thing that can keep it.
    fs::permissions(runtime.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(files::removeStalePrivateTemporaries("pellora-share-", 24h), 0u);
    EXPECT_TRUE(fs::exists(folder / "pellora-share-3.png"));
}

// A tree with read-only folders, one that not even its owner may list among
// them, goes whole; a link in it goes, never what it points to.
TEST(Files, RemoveTreeRemovesFoldersTheOwnerMayNotWrite)
{
    // Permission bits do not hold root back, so the modes set below mean something only for an
    // ordinary user.
    if (pellora::test::rerunAsNormalUser()) return;
    TempDir dir;
    const fs::path tree = dir / "staging";
    dir.write("staging/tts/kitten/voices.bin", "v");
    dir.write("staging/tts/closed/phontab", "p");
    dir.write("outside/keep.txt", "keep me");
    fs::create_directory_symlink(dir / "outside", tree / "tts/link");
    // Applied after the files and the link are in place, since nothing could be created in these
    // folders afterwards. "outside" is made read-only as well, so that a removal reaching through
    // the link and loosening the mode there would show.
    const std::pair<const char*, int> modes[] = {{"staging/tts/kitten/voices.bin", 0444}, {"staging/tts/kitten", 0555},
                                                 {"staging/tts/closed", 0}, {"outside", 0555}, {"staging/tts", 0555},
                                                 {"staging", 0555}};
    for (const auto& [name, mode] : modes) fs::permissions(dir / name, fs::perms(mode));

    auto removed = files::removeTree(tree);
    EXPECT_TRUE(removed.ok()) << removed.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(fs::status(dir / "outside").permissions(), fs::perms(0555));
    EXPECT_EQ(readFile(dir / "outside/keep.txt"), "keep me");
    EXPECT_TRUE(files::removeTree(tree).ok()) << "nothing there is no error";
    // An ordinary user cannot delete keep.txt while its folder is read-only, so write permission
    // is given back for the clean-up.
    fs::permissions(dir / "outside", fs::perms(0755));
}
