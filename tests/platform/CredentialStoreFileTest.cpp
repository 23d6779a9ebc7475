// The credential store's fallback file, in a process that has no session bus.
// Two ways to have none, each a run of this binary (see tests/CMakeLists.txt):
// no display, where GLib gives up at once ("Cannot autolaunch D-Bus without X11
// $DISPLAY"); and a display but no dbus-launch to start a bus with
// (PELLORA_TEST_DISPLAY set), where GLib's attempt fails with a spawn error.
// Either way the default backend must switch to the file.
#include "platform/CredentialStore.h"

#include "support/CredentialItem.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

namespace fs = std::filesystem;
using pellora::CredentialStore;
using pellora::test::absentItem;
using pellora::test::credentialItem;
using pellora::test::failedRead;
using pellora::test::readFile;
using pellora::test::TempDir;
using namespace std::string_literals;

namespace {

class NoSessionBus : public ::testing::Environment {
public:
    void SetUp() override
    {
        scratch = std::make_unique<TempDir>();
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
        fs::create_directory(scratch->path() / "runtime");
        ::setenv("XDG_RUNTIME_DIR", (scratch->path() / "runtime").c_str(), 1);  // no "bus" socket there either
        if (const char* display = std::getenv("PELLORA_TEST_DISPLAY")) {
            fs::create_directory(scratch->path() / "bin");
            ::setenv("DISPLAY", display, 1);
            ::setenv("PATH", (scratch->path() / "bin").c_str(), 1);  // no dbus-launch
        }
    }
    void TearDown() override { scratch.reset(); }
    std::unique_ptr<TempDir> scratch;
};
const auto* const noSessionBus = ::testing::AddGlobalTestEnvironment(new NoSessionBus);

unsigned mode(const fs::path& file)
{
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

}  // namespace

TEST(CredentialStoreFile, WithoutASessionBusTheFileTakesOver)
{
    TempDir dir;
    const fs::path file = dir / "Pellora" / "credentials.json";
    CredentialStore store(file);  // Secret Service, else the file
    EXPECT_EQ(credentialItem(store, "pellora.prefs", "apiKey"), absentItem);

    ASSERT_TRUE(store.write("pellora.prefs", "apiKey", "sk-one"));
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(credentialItem(store, "pellora.prefs", "apiKey"), "sk-one");

    ASSERT_TRUE(store.write("pellora.prefs", "apiKey", "sk-two"));
    EXPECT_EQ(credentialItem(store, "pellora.prefs", "apiKey"), "sk-two");
    CredentialStore restarted(file);
    EXPECT_EQ(credentialItem(restarted, "pellora.prefs", "apiKey"), "sk-two");  // from disk

    EXPECT_TRUE(store.remove("pellora.prefs", "apiKey"));
    EXPECT_EQ(credentialItem(store, "pellora.prefs", "apiKey"), absentItem);
    EXPECT_FALSE(fs::exists(file));  // the last item takes the file with it
    EXPECT_TRUE(store.remove("pellora.prefs", "apiKey"));
}

TEST(CredentialStoreFile, FileIsCreatedPrivateWhateverTheUmask)
{
    TempDir dir;
    const fs::path file = dir / "credentials.json";
    const mode_t previous = ::umask(0);
    CredentialStore store(file, CredentialStore::Backend::file);
    const bool written = store.write("s", "a", "secret").ok();
    ::umask(previous);
    ASSERT_TRUE(written);
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left
}

TEST(CredentialStoreFile, ItemsAreKeptApart)
{
    TempDir dir;
    CredentialStore store(dir / "credentials.json", CredentialStore::Backend::file);
    ASSERT_TRUE(store.write("pellora.prefs", "apiKey", "k1"));
    ASSERT_TRUE(store.write("pellora.prefs", "other", "k2"));
    ASSERT_TRUE(store.write("elsewhere", "apiKey", "with\0nul 钥匙"s));
    EXPECT_EQ(credentialItem(store, "pellora.prefs", "apiKey"), "k1");
    EXPECT_EQ(credentialItem(store, "elsewhere", "apiKey"), "with\0nul 钥匙"s);
    EXPECT_TRUE(store.remove("pellora.prefs", "apiKey"));
    EXPECT_EQ(credentialItem(store, "pellora.prefs", "other"), "k2");
    EXPECT_EQ(credentialItem(store, "pellora.prefs", "apiKey"), absentItem);
}

TEST(CredentialStoreFile, UnreadableFileIsAFailureNotAnAbsence)
{
    TempDir dir;
    fs::create_directory(dir / "credentials.json");  // cannot be read as a file
    CredentialStore store(dir / "credentials.json");
    EXPECT_EQ(credentialItem(store, "pellora.prefs", "apiKey"), failedRead);
    EXPECT_FALSE(store.write("pellora.prefs", "apiKey", "k"));
    EXPECT_FALSE(store.remove("pellora.prefs", "apiKey"));
}

TEST(CredentialStoreFile, CorruptFileFailsReadsAndIsKeptAsideByAWrite)
{
    TempDir dir;
    const fs::path file = dir.write("credentials.json", "{\"pellora.prefs\": 5}");
    CredentialStore store(file, CredentialStore::Backend::file);
    EXPECT_EQ(credentialItem(store, "pellora.prefs", "apiKey"), failedRead);
    ASSERT_TRUE(store.write("pellora.prefs", "apiKey", "k"));
    EXPECT_EQ(credentialItem(store, "pellora.prefs", "apiKey"), "k");
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename().string().starts_with("credentials.json.corrupt-")) {
            ++kept;
            EXPECT_EQ(readFile(entry.path()), "{\"pellora.prefs\": 5}");
        }
    EXPECT_EQ(kept, 1);
}

TEST(CredentialStoreFile, SecretServiceOnlyFailsWithoutABus)
{
    TempDir dir;
    CredentialStore store(dir / "credentials.json", CredentialStore::Backend::secretService);
    EXPECT_EQ(credentialItem(store, "pellora.prefs", "apiKey"), failedRead);
    EXPECT_FALSE(store.write("pellora.prefs", "apiKey", "k"));
    EXPECT_FALSE(fs::exists(dir / "credentials.json"));
}
