// The credential store against GNOME Keyring in a private D-Bus session.
// Run through tests/support/with-keyring.sh, which sets PELLORA_KEYRING_SESSION.
#include "platform/CredentialStore.h"

#include "platform/UserDefaults.h"
#include "support/CredentialItem.h"
#include "support/PrefsStore.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fs = std::filesystem;
using nlohmann::json;
using pellora::CredentialStore;
using pellora::test::TempDir;
using Backend = CredentialStore::Backend;
using pellora::test::absentItem;
using pellora::test::credentialItem;

class CredentialStoreKeyring : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("PELLORA_KEYRING_SESSION")) GTEST_SKIP() << "needs tests/support/with-keyring.sh";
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
