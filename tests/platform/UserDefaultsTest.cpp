/*
 * Exercises a key-value store kept as one JSON object in a file, with a temporary folder for each
 * test. Results are read back through the store, through a second store on the same file, or by
 * parsing the file directly. A write replaces the file, so a changed inode means that it was
 * written and an unchanged one that it was not. Other tests cover what happens around the file:
 * damaged content is moved aside, a failed write is made up for later, leftover temporary files
 * are removed, and several threads write at once.
 */
#include "platform/UserDefaults.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <sys/stat.h>

#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using pellora::UserDefaults;
using pellora::test::readFile;
using pellora::test::TempDir;

namespace {

// Sorted because directory_iterator promises no order. Names with a leading dot are included, so a
// temporary file left behind would show up.
std::vector<std::string> names(const fs::path& folder)
{
    std::vector<std::string> result;
    for (const auto& entry : fs::directory_iterator(folder)) result.push_back(entry.path().filename().string());
    std::sort(result.begin(), result.end());
    return result;
}

// Meant for comparing the same file before and after a call. The result of stat is not checked:
// for a missing file the zeroed struct gives 0.
ino_t inode(const fs::path& file)
{
    // The struct keyword is needed because the function stat hides the type of the same name.
    struct stat status {};
    ::stat(file.c_str(), &status);
    return status.st_ino;
}

}  // namespace

TEST(UserDefaults, MissingFileGivesAnEmptyStore)
{
    TempDir dir;
    UserDefaults defaults(dir / "defaults.json");
    EXPECT_FALSE(defaults.value("anything"));
    // Opening a store must not create its file; only a write does.
    EXPECT_FALSE(fs::exists(dir / "defaults.json"));
}

TEST(UserDefaults, RoundTripAndReloadFromDisk)
{
    TempDir dir;
    const fs::path file = dir / "Pellora" / "defaults.json";  // the folder is created
    {
        UserDefaults defaults(file);
        EXPECT_TRUE(defaults.set("text", "佩洛拉"));
        EXPECT_TRUE(defaults.set("number", 42));
        EXPECT_TRUE(defaults.set("dict", json{{"voice", "af"}, {"rate", "1.0"}}));
        EXPECT_TRUE(defaults.set("gone", true));
        EXPECT_TRUE(defaults.remove("gone"));
        // Removing a key that was never set counts as success.
        EXPECT_TRUE(defaults.remove("never-there"));
        EXPECT_EQ(defaults.value("text"), json("佩洛拉"));
    }
    // The first store is out of scope by now, so these values can only come from the disk.
    UserDefaults reloaded(file);
    EXPECT_EQ(reloaded.value("text"), json("佩洛拉"));
    EXPECT_EQ(reloaded.value("number"), json(42));
    EXPECT_EQ(reloaded.value("dict"), (json{{"voice", "af"}, {"rate", "1.0"}}));
    EXPECT_FALSE(reloaded.value("gone"));
    // Text, number and dict remain. A removed key leaves no null behind, which would have made it
    // four.
    EXPECT_EQ(json::parse(readFile(file)).size(), 3u);
}

TEST(UserDefaults, SeveralKeysAreWrittenAsOneUnit)
{
    TempDir dir;
    const fs::path file = dir / "defaults.json";
    UserDefaults defaults(file);
    ASSERT_TRUE(defaults.set("pellora.billMeter.batch", json::array({1})));
    ASSERT_TRUE(defaults.set("other", "kept"));
    const ino_t before = inode(file);
    // An entry with nullopt removes its key. Had the three changes been written one by one, a
    // crash in between could leave the new batch id next to the old batch.
    EXPECT_TRUE(defaults.apply({
        {"pellora.billMeter.pend", json::array()},
        {"pellora.billMeter.batchId", "b-7"},
        {"pellora.billMeter.batch", std::nullopt},
    }));
    EXPECT_NE(inode(file), before);  // one replacement carried all three
    const json stored = json::parse(readFile(file));
    EXPECT_EQ(stored, (json{{"pellora.billMeter.pend", json::array()}, {"pellora.billMeter.batchId", "b-7"},
                            {"other", "kept"}}));
}

TEST(UserDefaults, UnchangedValuesDoNotRewriteTheFile)
{
    TempDir dir;
    const fs::path file = dir / "defaults.json";
    UserDefaults defaults(file);
    ASSERT_TRUE(defaults.set("a", "1"));
    const ino_t before = inode(file);
    EXPECT_TRUE(defaults.set("a", "1"));
    // Both entries change nothing: "a" already has this value and "missing" is not there to
    // remove. Such a call still has to report success.
    EXPECT_TRUE(defaults.apply({{"a", json("1")}, {"missing", std::nullopt}}));
    EXPECT_EQ(inode(file), before);
}

TEST(UserDefaults, ReplacementLeavesNoTemporaryFileAndIsPrivate)
{
    TempDir dir;
    const fs::path file = dir / "defaults.json";
    UserDefaults defaults(file);
    // Twenty writes over the keys k0, k1 and k2. Each brings a new value, so none is skipped as
    // unchanged.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(defaults.set("k" + std::to_string(i % 3), i));
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"defaults.json"});
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(UserDefaults, CorruptFileIsKeptAsideAndTheStoreStartsEmpty)
{
    TempDir dir;
    const fs::path file = dir.write("defaults.json", "{\"a\": 1,");
    UserDefaults defaults(file);
    EXPECT_FALSE(defaults.value("a"));
    EXPECT_FALSE(fs::exists(file));
    auto all = names(dir.path());
    // Asserted, because all[0] is read next. A single entry also shows that the damaged file was
    // moved and not copied.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].starts_with("defaults.json.corrupt-")) << all[0];
    EXPECT_EQ(readFile(dir / all[0]), "{\"a\": 1,");

    // The next write starts a new file; the kept copy stays.
    EXPECT_TRUE(defaults.set("b", 2));
    EXPECT_EQ(json::parse(readFile(file)), (json{{"b", 2}}));
    EXPECT_EQ(names(dir.path()).size(), 2u);
}

TEST(UserDefaults, JsonThatIsNotAnObjectIsKeptAsideToo)
{
    TempDir dir;
    dir.write("defaults.json", "[1, 2]");
    UserDefaults first(dir / "defaults.json");
    // An array is valid JSON and an empty file is not, yet both are set aside. Two names at the
    // end mean the second did not overwrite the first.
    dir.write("defaults.json", "");
    UserDefaults second(dir / "defaults.json");  // same second: the aside name gets a counter
    EXPECT_FALSE(fs::exists(dir / "defaults.json"));
    EXPECT_EQ(names(dir.path()).size(), 2u);
}

TEST(UserDefaults, FailedWriteKeepsTheValueInMemory)
{
    TempDir dir;
    dir.write("not-a-folder", "x");
    // The parent in this path is a plain file, so the folder cannot be made. Unlike missing
    // permissions, this also stops a test that runs as root.
    UserDefaults defaults(dir / "not-a-folder" / "defaults.json");
    const auto written = defaults.set("a", "1");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, ENOTDIR);
    EXPECT_NE(written.error().message.find(defaults.file().string()), std::string::npos) << written.error().message;
    EXPECT_EQ(defaults.value("a"), json("1"));
}

// A value whose write failed is written by the next call, even one that
// changes nothing more: the file must not keep lacking it.
TEST(UserDefaults, AValueWhoseWriteFailedIsWrittenByTheNextCall)
{
    TempDir dir;
    dir.write("config", "a file where the folder belongs");
    UserDefaults defaults(dir / "config" / "defaults.json");
    ASSERT_FALSE(defaults.set("a", "1"));
    fs::remove(dir / "config");
    // The value equals the one in memory, so comparing values alone would skip this write. The
    // store has to remember that its file is behind.
    EXPECT_TRUE(defaults.set("a", "1"));
    EXPECT_EQ(UserDefaults(defaults.file()).value("a"), json("1"));
}

// A write killed before its rename leaves its temporary file beside the
// store's: the next start removes it, and nothing else.
TEST(UserDefaults, TheTemporaryFilesOfAKilledWriteGoAtTheStart)
{
    TempDir dir;
    const fs::path file = dir / "defaults.json";
    ASSERT_TRUE(UserDefaults(file).set("k", 1));
    // To be removed, a name must be a dot, the store's file name, another dot and exactly six
    // letters or digits. Five or seven characters, a hyphen, another file's name or a missing
    // leading dot each save the file.
    const struct {
        const char* name;
        bool stays;
    } cases[] = {
        {".defaults.json.Ab12Cd", false},       {".defaults.json.000000", false},
        {".defaults.json.Ab12C", true},         {".defaults.json.Ab12Cde", true},
        {".defaults.json.Ab-2Cd", true},        {".credentials.json.Ab12Cd", true},
        {"defaults.json.corrupt-20260101-000000", true},
    };
    for (const auto& c : cases) dir.write(c.name, "{\"half");
    UserDefaults loaded(file);
    EXPECT_EQ(loaded.value("k"), json(1));
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.stays) << c.name;
}

TEST(UserDefaults, ConcurrentWritersAllLand)
{
    TempDir dir;
    const fs::path file = dir / "defaults.json";
    UserDefaults defaults(file);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The store
        // is captured by reference, which holds because the threads are joined before it goes out
        // of scope.
        writers.emplace_back([&defaults, t] {
            for (int i = 0; i < 10; ++i) EXPECT_TRUE(defaults.set("t" + std::to_string(t) + "-" + std::to_string(i), i));
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(UserDefaults(file).value("t3-9"), json(9));
    // Four threads with ten keys each make 40 distinct keys, so an update lost between two writers
    // would show as a smaller count.
    EXPECT_EQ(json::parse(readFile(file)).size(), 40u);
    EXPECT_EQ(names(dir.path()).size(), 1u);
}
