// The credential store against GNOME Keyring in a private D-Bus session.
// Run through tests/support/with-keyring.sh, which sets PELLORA_KEYRING_SESSION:
// "unlocked" for an unlocked login keyring, "no-login-keyring" for a daemon
// that has no keyring yet and prompts for one (see tests/CMakeLists.txt).
#include "platform/CredentialStore.h"

#include "platform/UserDefaults.h"
#include "support/CredentialItem.h"
#include "support/Poll.h"
#include "support/PrefsStore.h"
#include "support/TempDir.h"
#include "support/XDisplay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;
using pellora::CredentialStore;
using pellora::test::TempDir;
using Backend = CredentialStore::Backend;
using pellora::test::absentItem;
using pellora::test::credentialItem;

std::string session()
{
    const char* value = std::getenv("PELLORA_KEYRING_SESSION");
    return value ? value : "";
}

class CredentialStoreKeyring : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (session() != "unlocked") GTEST_SKIP() << "needs tests/support/with-keyring.sh";
    }
    TempDir dir;
    fs::path file = dir / "credentials.json";
};

TEST_F(CredentialStoreKeyring, WriteReadReplaceDelete)
{
    CredentialStore store(file);
    CredentialStore keyringOnly(file, Backend::secretService);
    EXPECT_EQ(credentialItem(store, "pellora.prefs", "apiKey"), absentItem);

    ASSERT_TRUE(store.write("pellora.prefs", "apiKey", "sk-123"));
    EXPECT_FALSE(fs::exists(file));  // the keyring holds it, not the file
    EXPECT_EQ(credentialItem(keyringOnly, "pellora.prefs", "apiKey"), "sk-123");

    ASSERT_TRUE(store.write("pellora.prefs", "apiKey", "sk-456 佩洛拉"));
    EXPECT_EQ(credentialItem(store, "pellora.prefs", "apiKey"), "sk-456 佩洛拉");
    EXPECT_EQ(credentialItem(store, "pellora.prefs", "other"), absentItem);

    EXPECT_TRUE(store.remove("pellora.prefs", "apiKey"));
    EXPECT_EQ(credentialItem(store, "pellora.prefs", "apiKey"), absentItem);
    EXPECT_TRUE(store.remove("pellora.prefs", "apiKey"));  // nothing left: still fine
}

// An item the file took while the keyring could not is the newest: it is read
// before the keyring's, and the next keyring write takes it out of the file.
TEST_F(CredentialStoreKeyring, AFileItemIsReadFirstAndLeavesWithTheNextKeyringWrite)
{
    CredentialStore store(file);
    CredentialStore keyringOnly(file, Backend::secretService);
    ASSERT_TRUE(keyringOnly.write("svc", "acct", "older-in-keyring"));
    ASSERT_TRUE(CredentialStore(file, Backend::file).write("svc", "acct", "from-file"));
    EXPECT_EQ(credentialItem(store, "svc", "acct"), "from-file");
    EXPECT_TRUE(fs::exists(file));  // a read does not write

    ASSERT_TRUE(store.write("svc", "acct", "newest"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(credentialItem(keyringOnly, "svc", "acct"), "newest");
    EXPECT_EQ(credentialItem(store, "svc", "acct"), "newest");
    EXPECT_TRUE(store.remove("svc", "acct"));
}

TEST_F(CredentialStoreKeyring, PrefsStoreMovesTheApiKeyIntoTheKeyring)
{
    pellora::UserDefaults defaults(dir / "defaults.json");
    ASSERT_TRUE(defaults.set("pellora.prefs", json{{"apiKey", "sk-old"}, {"voice", "af"}}));
    CredentialStore credentials(file);
    {
        pellora::PrefsStore prefs(defaults, credentials);
        EXPECT_EQ(prefs.raw("apiKey"), "sk-old");
        ASSERT_TRUE(prefs.waitForWrites(std::chrono::seconds(30)));
        EXPECT_EQ(defaults.value("pellora.prefs"), (json{{"voice", "af"}}));
    }
    CredentialStore keyringOnly(file, Backend::secretService);
    EXPECT_EQ(credentialItem(keyringOnly, "pellora.prefs", "apiKey"), "sk-old");
    EXPECT_EQ(pellora::PrefsStore(defaults, credentials).raw("apiKey"), "sk-old");
    EXPECT_TRUE(credentials.remove("pellora.prefs", "apiKey"));
}

namespace {

// The process that shows the keyring's prompt windows, once it runs.
std::optional<pid_t> prompter()
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (comm && std::getline(comm, name) && name == "gcr-prompter") return std::stoi(entry.path().filename());
    }
    return std::nullopt;
}

}  // namespace

// No login keyring yet: storing the key makes the keyring ask for the
// password of a new one and wait for the user. Setting the key must not wait
// with it; when the user dismisses the prompt, the key goes to the file
// instead, and a restart finds it there.
TEST(CredentialStoreWithoutLoginKeyring, SettingTheKeyDoesNotWaitForThePromptAndADismissalKeepsItInTheFile)
{
    if (session() != "no-login-keyring") GTEST_SKIP() << "needs tests/support/with-keyring.sh --no-login-keyring";
    TempDir dir;
    pellora::UserDefaults defaults(dir / "defaults.json");
    CredentialStore credentials(dir / "credentials.json");
    pellora::PrefsStore prefs(defaults, credentials);
    pellora::test::XDisplay display;

    std::promise<void> setReturned;
    // Answers the prompt as a user would; tells whether the set had returned
    // while the prompt was up. The limit only keeps a store that does wait
    // from hanging the test.
    std::future<bool> returnedFirst = std::async(std::launch::async, [&, returned = setReturned.get_future()] {
        const auto prompt = pellora::test::pollUntil(
            [&] {
                std::optional<pellora::test::XWindow> found;
                if (auto pid = prompter())
                    for (const auto& window : display.windowsOf(*pid))
                        if (window.viewable) found = window;
                return found;
            },
            [](const auto& found) { return found.has_value(); }, std::chrono::seconds(30));
        const bool first = returned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(prompt) << "the keyring showed no prompt";
        if (prompt) display.typeKeys(*prompt, "Escape");
        return first;
    });
    prefs.set("apiKey", "sk-new");
    setReturned.set_value();
    EXPECT_EQ(prefs.raw("apiKey"), "sk-new");
    EXPECT_TRUE(returnedFirst.get());

    ASSERT_TRUE(prefs.waitForWrites(std::chrono::seconds(60)));
    EXPECT_EQ(defaults.value("pellora.prefs"), json::object());
    CredentialStore fileOnly(dir / "credentials.json", Backend::file);
    EXPECT_EQ(credentialItem(fileOnly, "pellora.prefs", "apiKey"), "sk-new");
    EXPECT_EQ(pellora::PrefsStore(defaults, credentials).raw("apiKey"), "sk-new");
}
