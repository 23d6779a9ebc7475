#include "support/PrefsStore.h"

#include "platform/CredentialStore.h"
#include "platform/UserDefaults.h"
#include "support/CredentialItem.h"
#include "support/SmallVolume.h"
#include "support/StderrCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <future>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;
using pellora::CredentialStore;
using pellora::PrefsStore;
using pellora::UserDefaults;
using pellora::test::readFile;
using pellora::test::TempDir;
using Dictionary = PrefsStore::Dictionary;
using namespace std::chrono_literals;

// A launch of the application: fresh stores over the same files.
struct Launch {
    explicit Launch(const fs::path& defaultsFile, const fs::path& credentialsFile)
        : defaults(defaultsFile), credentials(credentialsFile, CredentialStore::Backend::file), prefs(defaults, credentials)
    {
    }
    // Waits for the writes the store does in the background.
    void settle() { EXPECT_TRUE(prefs.waitForWrites(30s)); }

    UserDefaults defaults;
    CredentialStore credentials;
    PrefsStore prefs;
};

// The credential store here is its file backend: the same code path a machine
// without a Secret Service takes (the keyring itself: CredentialStoreKeyringTest).
class PrefsStoreTest : public ::testing::Test {
protected:
    fs::path defaultsFile() const { return dir / "defaults.json"; }
    fs::path credentialsFile() const { return dir / "credentials.json"; }

    // Writes the user-defaults file as an earlier launch left it.
    void storeDefaults(const json& prefs) const
    {
        ASSERT_TRUE(UserDefaults(defaultsFile()).set("pellora.prefs", prefs));
    }
    std::optional<json> storedPrefs() const { return UserDefaults(defaultsFile()).value("pellora.prefs"); }
    std::string storedApiKey() const
    {
        CredentialStore credentials(credentialsFile(), CredentialStore::Backend::file);
        return pellora::test::credentialItem(credentials, "pellora.prefs", "apiKey");
    }
    ino_t defaultsInode() const
    {
        struct stat status {};
        ::stat(defaultsFile().c_str(), &status);
        return status.st_ino;
    }

    // A launch whose credential store works: the key left in the stored
    // dictionary moves into it, and only the rest stays there.
    void expectTheKeyToMoveIntoTheCredentialStore(const std::string& key, const json& rest) const
    {
        {
            Launch launch(defaultsFile(), credentialsFile());
            EXPECT_EQ(launch.prefs.raw("apiKey"), key);
            launch.settle();
        }
        EXPECT_EQ(storedPrefs(), rest);
        EXPECT_EQ(storedApiKey(), key);
    }

    TempDir dir;
};

TEST_F(PrefsStoreTest, EmptyStoreGivesEmptyStrings)
{
    Launch launch(defaultsFile(), credentialsFile());
    EXPECT_EQ(launch.prefs.raw("voice"), "");
    EXPECT_TRUE(launch.prefs.snapshot().empty());
    EXPECT_FALSE(fs::exists(defaultsFile()));  // loading wrote nothing
}

TEST_F(PrefsStoreTest, RbookEntriesAreDroppedAndTheRestWrittenBack)
{
    storeDefaults({{"rbookLast", "3"}, {"rbook", "x"}, {"voice", "af"}, {"Rbook", "1"}, {"xrbook", "2"}});
    Launch launch(defaultsFile(), credentialsFile());
    EXPECT_EQ(launch.prefs.snapshot(), (Dictionary{{"voice", "af"}, {"Rbook", "1"}, {"xrbook", "2"}}));
    launch.settle();
    EXPECT_EQ(storedPrefs(), (json{{"voice", "af"}, {"Rbook", "1"}, {"xrbook", "2"}}));
}

TEST_F(PrefsStoreTest, NothingDroppedMeansNothingWritten)
{
    storeDefaults({{"voice", "af"}, {"Rbook", "1"}});
    const ino_t before = defaultsInode();
    Launch launch(defaultsFile(), credentialsFile());
    EXPECT_EQ(launch.prefs.raw("voice"), "af");
    launch.settle();
    EXPECT_EQ(defaultsInode(), before);
}

TEST_F(PrefsStoreTest, ValueThatIsNotADictionaryLoadsEmptyAndStaysUntilASet)
{
    for (const json& wrong : {json("voice=af"), json::array({"voice", "af"}), json(7), json(nullptr)}) {
        storeDefaults(wrong);
        {
            Launch launch(defaultsFile(), credentialsFile());
            EXPECT_TRUE(launch.prefs.snapshot().empty()) << wrong;
            EXPECT_EQ(launch.defaults.value("pellora.prefs"), wrong);
        }
        EXPECT_EQ(storedPrefs(), wrong);
    }
}

TEST_F(PrefsStoreTest, NonStringValueLoadsEmptyAndIsReplacedByTheNextSet)
{
    const json stored = {{"voice", "af"}, {"rate", 1.5}, {"rbookLast", "1"}};
    storeDefaults(stored);
    Launch launch(defaultsFile(), credentialsFile());
    EXPECT_TRUE(launch.prefs.snapshot().empty());
    EXPECT_EQ(storedPrefs(), stored);  // untouched, rbook entry included

    launch.prefs.set("pitch", "1.1");
    launch.settle();
    EXPECT_EQ(storedPrefs(), (json{{"pitch", "1.1"}}));
}

TEST_F(PrefsStoreTest, SetRawAndSnapshot)
{
    Launch launch(defaultsFile(), credentialsFile());
    launch.prefs.set("voice", "af_heart");
    launch.prefs.set("voice", "bf_emma");  // replaces
    launch.prefs.set("custom.page.name", "页面的值");
    launch.prefs.set("empty", "");
    EXPECT_EQ(launch.prefs.raw("voice"), "bf_emma");
    EXPECT_EQ(launch.prefs.raw("empty"), "");
    EXPECT_EQ(launch.prefs.raw("never"), "");
    const Dictionary snapshot = launch.prefs.snapshot();
    EXPECT_EQ(snapshot, (Dictionary{{"voice", "bf_emma"}, {"custom.page.name", "页面的值"}, {"empty", ""}}));
    launch.settle();
    EXPECT_EQ(storedPrefs(), json(snapshot));
}

TEST_F(PrefsStoreTest, OversizedNamesAndValuesAreRefusedAndChangeNothing)
{
    const std::string longestName(PrefsStore::kMaximumNameBytes, 'n');
    const std::string longestValue(PrefsStore::kMaximumValueBytes, 'v');
    std::string chinese;  // 21,846 characters, 65,538 bytes
    for (std::size_t i = 0; i <= PrefsStore::kMaximumValueBytes / 3; ++i) chinese += "你";
    struct {
        std::string name;
        std::string value;
        bool taken;
    } cases[] = {
        {longestName, "x", true},
        {"voice", longestValue, true},
        {longestName + "n", "x", false},
        {"voice", longestValue + "v", false},       // the stored value stays
        {"apiKey", longestValue + "v", false},      // the key in the credential store too
        {std::string(10 << 20, 'n'), std::string(10 << 20, 'v'), false},
        {"名", chinese, false},  // bytes count, not characters
    };
    Launch launch(defaultsFile(), credentialsFile());
    launch.prefs.set("apiKey", "sk-kept");
    Dictionary expected{{"apiKey", "sk-kept"}};
    pellora::test::StderrCapture log;
    std::size_t refusals = 0;
    for (const auto& c : cases) {
        launch.prefs.set(c.name, c.value);
        if (c.taken) expected.insert_or_assign(c.name, c.value);
        refusals += c.taken ? 0 : 1;
        EXPECT_EQ(launch.prefs.snapshot(), expected) << c.name.size() << " " << c.value.size();
    }
    launch.settle();
    EXPECT_EQ(log.count("PelloraMac: 偏好设置过长，未保存"), refusals) << log.text().substr(0, 2000);
    EXPECT_NE(log.text().find("（名称 257 字节，值 1 字节）"), std::string::npos) << log.text().substr(0, 2000);
    Dictionary stored = expected;
    stored.erase("apiKey");
    EXPECT_EQ(storedPrefs(), json(stored));
    EXPECT_EQ(storedApiKey(), "sk-kept");
}

// A page that sets many values, each within bounds, fills the set up to its
// whole and no further; "apiKey" is never kept out by a full set.
TEST_F(PrefsStoreTest, TheWholeSetIsBoundedAndAFullSetRefusesWhatWouldGrowIt)
{
    constexpr std::size_t kWhole = PrefsStore::kMaximumTotalBytes;
    const std::string value(60'000, 'v');
    // Seventeen entries of 60,003 bytes ("p00" to "p16"), then one that fills
    // the set to its last byte.
    Dictionary full;
    for (int i = 0; i < 17; ++i) full.emplace((i < 10 ? "p0" : "p") + std::to_string(i), value);
    const std::size_t rest = kWhole - 17 * 60'003 - 4;
    struct Step {
        const char* what;
        std::string name, value;
        bool taken;
    } steps[] = {
        {"the set filled to its last byte", "last", std::string(rest, 'l'), true},
        {"one byte more in a new entry", "x", "", false},
        {"one byte more in an entry there", "last", std::string(rest + 1, 'l'), false},
        {"the largest key", "apiKey", std::string(PrefsStore::kMaximumValueBytes, 'k'), true},
        {"an entry replaced by one as long", "p00", std::string(60'000, 'w'), true},
        {"an entry made shorter", "p01", "short", true},
        {"a new entry in the room that freed", "new", std::string(60'000 - 5 - 3, 'n'), true},
        {"and then nothing more", "y", "", false},
    };
    Launch launch(defaultsFile(), credentialsFile());
    for (const auto& [name, text] : full) ASSERT_TRUE(launch.prefs.set(name, text));
    Dictionary expected = full;
    pellora::test::StderrCapture log;
    for (const auto& step : steps) {
        EXPECT_EQ(launch.prefs.set(step.name, step.value), step.taken) << step.what;
        if (step.taken) expected.insert_or_assign(step.name, step.value);
        EXPECT_EQ(launch.prefs.snapshot(), expected) << step.what;
    }
    launch.settle();
    EXPECT_EQ(log.count("PelloraMac: 偏好设置已满，未保存"), 3u) << log.text().substr(0, 2000);
    EXPECT_NE(log.text().find("偏好设置已满，未保存 x（共 1048577 字节，最多 1048576 字节）"), std::string::npos)
        << log.text().substr(0, 2000);
    Dictionary stored = expected;
    stored.erase("apiKey");
    EXPECT_EQ(storedPrefs(), json(stored));
}

// The bounds count what the file takes, escapes included: a character that
// is written escaped counts as many bytes as its escape, one that is no UTF-8
// as the replacement character written in its place.
TEST_F(PrefsStoreTest, TheBoundsCountTheBytesAsWritten)
{
    constexpr std::size_t kLongest = PrefsStore::kMaximumValueBytes;
    struct {
        const char* what;
        std::string character;
        std::size_t written;
    } kinds[] = {
        {"a control character", "\x01", 6}, {"a line break", "\n", 2}, {"a quote", "\"", 2},
        {"a backslash", "\\", 2},           {"a byte that is no UTF-8", "\xff", 3}, {"a Chinese character", "你", 3},
    };
    Launch launch(defaultsFile(), credentialsFile());
    pellora::test::StderrCapture log;
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        // As many of them as fit, then plain letters to the last byte allowed.
        std::string value;
        for (std::size_t i = 0; i < kLongest / kind.written; ++i) value += kind.character;
        value.append(kLongest % kind.written, 'v');
        EXPECT_TRUE(launch.prefs.set("value", value));
        EXPECT_FALSE(launch.prefs.set("value", value + "v"));
        EXPECT_TRUE(launch.prefs.raw("value") == value) << "the value taken stays";
        std::string name;
        for (std::size_t i = 0; i <= PrefsStore::kMaximumNameBytes / kind.written; ++i) name += kind.character;
        EXPECT_FALSE(launch.prefs.set(name, "x")) << "a name, too";
    }
    EXPECT_NE(log.text().find("（名称 5 字节，值 65537 字节）"), std::string::npos) << log.text().substr(0, 2000);
    EXPECT_EQ(launch.prefs.snapshot().size(), 1u);
}

// Twenty values of 60,000 control characters would write six bytes each:
// none of them is taken. Values that fit, one by one, fill the file up to the
// whole set's bound and no further.
TEST_F(PrefsStoreTest, TheFileStaysWithinTheBoundWhateverTheValuesHold)
{
    Launch launch(defaultsFile(), credentialsFile());
    pellora::test::StderrCapture log;
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(launch.prefs.set("c" + std::to_string(i), std::string(60'000, '\x01')));
    EXPECT_TRUE(launch.prefs.snapshot().empty());

    const std::string escaped(10'000, '\x01');  // 60,000 bytes written
    int taken = 0;
    while (taken < 30 && launch.prefs.set("e" + std::to_string(100 + taken), escaped)) ++taken;
    EXPECT_EQ(taken, 17);
    launch.settle();
    EXPECT_EQ(log.count("PelloraMac: 偏好设置已满，未保存 e117"), 1u) << log.text().substr(0, 2000);
    const auto written = fs::file_size(defaultsFile());
    EXPECT_GT(written, 17u * 60'000);
    EXPECT_LE(written, PrefsStore::kMaximumTotalBytes + 4096) << "the bound plus the file's own punctuation";
    EXPECT_EQ(storedPrefs()->size(), 17u);
}

// A set stored by a version without the bound loads whole: nothing is lost,
// what shrinks it is taken, what grows it is not.
TEST_F(PrefsStoreTest, ASetStoredPastTheWholeLoadsWholeAndOnlyShrinks)
{
    json stored = json::object();
    for (int i = 0; i < 30; ++i) stored["old" + std::to_string(i)] = std::string(60'000, 'o');  // 1.8 MB
    storeDefaults(stored);
    Launch launch(defaultsFile(), credentialsFile());
    EXPECT_EQ(json(launch.prefs.snapshot()), stored);
    EXPECT_FALSE(launch.prefs.set("voice", "af"));
    EXPECT_FALSE(launch.prefs.set("old0", std::string(60'001, 'o')));
    EXPECT_TRUE(launch.prefs.set("old1", ""));
    EXPECT_TRUE(launch.prefs.set("apiKey", "sk-still-saved"));
    stored["old1"] = "";
    stored["apiKey"] = "sk-still-saved";
    EXPECT_EQ(json(launch.prefs.snapshot()), stored);
}

TEST_F(PrefsStoreTest, PreferencesPersistAcrossLaunches)
{
    {
        Launch first(defaultsFile(), credentialsFile());
        first.prefs.set("voice", "af");
        first.prefs.set("whisper_gpu", "0");
    }
    Launch second(defaultsFile(), credentialsFile());
    EXPECT_EQ(second.prefs.snapshot(), (Dictionary{{"voice", "af"}, {"whisper_gpu", "0"}}));
}

TEST_F(PrefsStoreTest, ApiKeyRestsInTheCredentialStoreOnly)
{
    {
        Launch first(defaultsFile(), credentialsFile());
        first.prefs.set("voice", "af");
        first.prefs.set("apiKey", "sk-live");
        EXPECT_EQ(first.prefs.raw("apiKey"), "sk-live");
        EXPECT_EQ(first.prefs.snapshot().at("apiKey"), "sk-live");
        first.settle();
        EXPECT_EQ(storedPrefs(), (json{{"voice", "af"}}));
        EXPECT_EQ(storedApiKey(), "sk-live");
        EXPECT_EQ(readFile(defaultsFile()).find("sk-live"), std::string::npos);
    }
    Launch second(defaultsFile(), credentialsFile());
    EXPECT_EQ(second.prefs.raw("apiKey"), "sk-live");
    EXPECT_EQ(second.prefs.snapshot(), (Dictionary{{"apiKey", "sk-live"}, {"voice", "af"}}));
    EXPECT_EQ(storedPrefs(), (json{{"voice", "af"}}));
}

TEST_F(PrefsStoreTest, StoredApiKeyMigratesIntoTheCredentialStore)
{
    ASSERT_TRUE(CredentialStore(credentialsFile(), CredentialStore::Backend::file).write("pellora.prefs", "apiKey", "sk-older"));
    storeDefaults({{"apiKey", "sk-from-defaults"}, {"voice", "af"}});
    {
        Launch launch(defaultsFile(), credentialsFile());
        EXPECT_EQ(launch.prefs.raw("apiKey"), "sk-from-defaults");
        launch.settle();
        EXPECT_EQ(storedPrefs(), (json{{"voice", "af"}}));
        EXPECT_EQ(storedApiKey(), "sk-from-defaults");  // replaced the older item
    }
    Launch again(defaultsFile(), credentialsFile());
    EXPECT_EQ(again.prefs.raw("apiKey"), "sk-from-defaults");
}

// The credential item cannot be read or written (its file is a folder).
TEST_F(PrefsStoreTest, UnreadableCredentialLeavesTheStoreUsable)
{
    fs::create_directory(credentialsFile());
    storeDefaults({{"voice", "af"}});
    Launch launch(defaultsFile(), credentialsFile());
    EXPECT_FALSE(launch.credentials.read("pellora.prefs", "apiKey"));
    EXPECT_EQ(launch.prefs.snapshot(), (Dictionary{{"voice", "af"}}));
    EXPECT_EQ(launch.prefs.raw("apiKey"), "");

    launch.prefs.set("rate", "1.2");
    EXPECT_EQ(launch.prefs.raw("rate"), "1.2");
    launch.settle();
    EXPECT_EQ(storedPrefs(), (json{{"voice", "af"}, {"rate", "1.2"}}));
}

// A key the credential store does not take stays in the stored dictionary,
// and it is the newest one: neither an older key kept there nor the older
// credential item comes back at the next launch.
TEST_F(PrefsStoreTest, TheNewestKeySurvivesAFailedCredentialWrite)
{
    struct Case {
        const char* name;
        json stored;                // the dictionary as an earlier launch left it
        const char* credentialItem;  // in the credential store before it broke, or none
    } cases[] = {
        {"no key anywhere", {{"voice", "af"}}, nullptr},
        {"an older key still in the dictionary", {{"voice", "af"}, {"apiKey", "sk-old"}}, nullptr},
        {"an older credential item", {{"voice", "af"}}, "sk-old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(credentialsFile());
        fs::remove(dir / "broken");
        fs::remove(defaultsFile());
        if (c.credentialItem) {
            CredentialStore earlier(credentialsFile(), CredentialStore::Backend::file);
            ASSERT_TRUE(earlier.write("pellora.prefs", "apiKey", c.credentialItem));
        }
        storeDefaults(c.stored);
        const fs::path broken = dir / "broken";
        {
            Launch launch(defaultsFile(), credentialsFile());
            launch.settle();
            // From here on the credential store can neither be read nor written.
            if (fs::exists(credentialsFile())) fs::rename(credentialsFile(), broken);
            fs::create_directory(credentialsFile());
            launch.prefs.set("apiKey", "sk-new");
            EXPECT_EQ(launch.prefs.raw("apiKey"), "sk-new");
            launch.settle();
            EXPECT_EQ(storedPrefs(), (json{{"voice", "af"}, {"apiKey", "sk-new"}}));
        }
        {
            Launch again(defaultsFile(), credentialsFile());
            EXPECT_EQ(again.prefs.raw("apiKey"), "sk-new");
        }
        // The credential store works again: the newest key moves into it.
        fs::remove_all(credentialsFile());
        if (fs::exists(broken)) fs::rename(broken, credentialsFile());
        expectTheKeyToMoveIntoTheCredentialStore("sk-new", {{"voice", "af"}});
    }
}

// The credential store may wait for a long time (a keyring prompt): here its
// file is a pipe that nobody writes yet, so any read of it waits. Setting the
// key must not wait for it; the write completes once the store answers.
TEST_F(PrefsStoreTest, SettingTheKeyDoesNotWaitForTheCredentialStore)
{
    Launch launch(defaultsFile(), credentialsFile());
    launch.prefs.set("voice", "af");
    launch.settle();
    ASSERT_EQ(::mkfifo(credentialsFile().c_str(), 0600), 0);

    std::promise<void> setReturned;
    std::future<bool> returnedFirst = std::async(std::launch::async, [&, returned = setReturned.get_future()] {
        // The limit only keeps a store that does wait from hanging the test.
        const bool first = returned.wait_for(30s) == std::future_status::ready;
        const int pipe = ::open(credentialsFile().c_str(), O_WRONLY);  // once the store reads
        if (pipe >= 0) {
            EXPECT_EQ(::write(pipe, "{}", 2), 2);
            ::close(pipe);
        }
        return first;
    });
    launch.prefs.set("apiKey", "sk-new");
    setReturned.set_value();
    EXPECT_EQ(launch.prefs.raw("apiKey"), "sk-new");
    EXPECT_EQ(launch.prefs.snapshot(), (Dictionary{{"apiKey", "sk-new"}, {"voice", "af"}}));
    EXPECT_TRUE(returnedFirst.get());

    launch.settle();
    EXPECT_EQ(storedApiKey(), "sk-new");
    EXPECT_EQ(storedPrefs(), (json{{"voice", "af"}}));
}

// Sets made while a write waits (here for the credential store, a pipe nobody
// writes yet) are written together once it can go on: what is stored in the
// end is the last of each, the key included.
TEST_F(PrefsStoreTest, SetsMadeWhileAWriteWaitsEndInTheirLastValues)
{
    Launch launch(defaultsFile(), credentialsFile());
    launch.prefs.set("voice", "af");
    launch.settle();
    ASSERT_EQ(::mkfifo(credentialsFile().c_str(), 0600), 0);
    launch.prefs.set("apiKey", "sk-1");  // its write waits for the pipe
    const std::string large(60'000, 'x');
    for (int i = 0; i < 500; ++i) {
        launch.prefs.set("voice", "v" + std::to_string(i));
        launch.prefs.set("page.draft", i % 2 ? large : "");
    }
    launch.prefs.set("apiKey", "sk-2");
    launch.prefs.set("apiKey", "sk-3");
    const int pipe = ::open(credentialsFile().c_str(), O_WRONLY);
    ASSERT_GE(pipe, 0);
    EXPECT_EQ(::write(pipe, "{}", 2), 2);
    ::close(pipe);

    launch.settle();
    EXPECT_EQ(storedPrefs(), (json{{"voice", "v499"}, {"page.draft", large}}));
    EXPECT_EQ(storedApiKey(), "sk-3");
}

// Moving "apiKey" out of the defaults failed: it stays there (never lost),
// also through later sets, until a credential write succeeds.
TEST_F(PrefsStoreTest, FailedMigrationKeepsTheApiKeyInTheDefaults)
{
    fs::create_directory(credentialsFile());
    storeDefaults({{"apiKey", "sk-keep"}, {"rbookX", "1"}});
    {
        Launch launch(defaultsFile(), credentialsFile());
        EXPECT_EQ(launch.prefs.raw("apiKey"), "sk-keep");
        launch.settle();
        EXPECT_EQ(storedPrefs(), (json{{"apiKey", "sk-keep"}}));  // rbook dropped, key kept
        launch.prefs.set("voice", "af");
        launch.settle();
        EXPECT_EQ(storedPrefs(), (json{{"apiKey", "sk-keep"}, {"voice", "af"}}));
    }
    fs::remove(credentialsFile());  // the credential store works again
    expectTheKeyToMoveIntoTheCredentialStore("sk-keep", {{"voice", "af"}});
}

TEST_F(PrefsStoreTest, ReadersOnOtherThreadsSeeWholeValues)
{
    Launch launch(defaultsFile(), credentialsFile());
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const std::string value = launch.prefs.raw("rate");
            ASSERT_TRUE(value.empty() || value.starts_with("rate-")) << value;
            (void)launch.prefs.snapshot();
        }
    });
    for (int i = 0; i < 50; ++i) launch.prefs.set("rate", "rate-" + std::to_string(i));
    done = true;
    reader.join();
    EXPECT_EQ(launch.prefs.raw("rate"), "rate-49");
}

namespace {

// Fills the volume that holds `folder` to its last byte.
void fill(const fs::path& folder)
{
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
}

}  // namespace

// On a full disk the store keeps showing only what the disk holds: each value
// a write did not keep goes back, its setter hears why, and the next launch
// finds just what the store showed. Values set once there is room again land.
TEST(PrefsStoreOnAFullDisk, TakesBackWhatTheDiskDidNotKeep)
{
    const auto volume = pellora::test::smallVolume();
    if (!volume) {
        TempDir dir;
        pellora::test::expectPassesOnSmallVolume("PrefsStoreOnAFullDisk.TakesBackWhatTheDiskDidNotKeep", dir / "volume",
                                                 64 << 10);
        return;
    }
    const fs::path defaultsFile = *volume / "defaults.json", credentialsFile = *volume / "credentials.json";
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> heard;  // name, "kept" or why not
    {
        Launch launch(defaultsFile, credentialsFile);
        auto set = [&](const std::string& name, const std::string& value) {
            EXPECT_TRUE(launch.prefs.set(name, value, [&, name](const pellora::Result<void>& kept) {
                std::lock_guard guard(lock);
                heard.emplace_back(name, kept ? "kept" : kept.error().message);
            }));
        };
        set("voice", "Ava");
        launch.settle();
        fill(*volume);
        for (const auto& [name, value] : {std::pair{"voice", "Bob"}, {"rate", "1.5"}, {"apiKey", "sk-lost"}}) set(name, value);
        launch.settle();
        EXPECT_EQ(launch.prefs.snapshot(), (Dictionary{{"voice", "Ava"}}));
        EXPECT_EQ(launch.prefs.raw("rate"), "");

        fs::remove(*volume / "filler");
        set("voice", "Bob");
        launch.settle();
        EXPECT_EQ(launch.prefs.snapshot(), (Dictionary{{"voice", "Bob"}}));
    }
    const std::string full = "No space left on device";
    EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::string>>{
                         {"voice", "kept"}, {"voice", full}, {"rate", full}, {"apiKey", full}, {"voice", "kept"}}));
    Launch next(defaultsFile, credentialsFile);
    EXPECT_EQ(next.prefs.snapshot(), (Dictionary{{"voice", "Bob"}}));
    for (const auto& entry : fs::directory_iterator(*volume))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path() << " left behind";
}
