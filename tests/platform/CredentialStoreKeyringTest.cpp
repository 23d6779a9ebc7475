// The credential store against GNOME Keyring in a private D-Bus session.
// Run through tests/support/with-keyring.sh, which sets PELLORA_KEYRING_SESSION.
#include "platform/CredentialStore.h"

#include "platform/UserDefaults.h"
#include "support/PrefsStore.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fs = std::filesystem;
using nlohmann::json;
using pellora::CredentialStore;
using pellora::test::TempDir;
using Backend = CredentialStore::Backend;
using Status = CredentialStore::ReadResult::Status;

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
    EXPECT_EQ(store.read("pellora.prefs", "apiKey").status, Status::absent);

    ASSERT_TRUE(store.write("pellora.prefs", "apiKey", "sk-123"));
    EXPECT_FALSE(fs::exists(file));  // the keyring holds it, not the file
    EXPECT_EQ(keyringOnly.read("pellora.prefs", "apiKey").secret, "sk-123");
    auto read = store.read("pellora.prefs", "apiKey");
    EXPECT_EQ(read.status, Status::found);
    EXPECT_EQ(read.secret, "sk-123");

    ASSERT_TRUE(store.write("pellora.prefs", "apiKey", "sk-456 佩洛拉"));
    EXPECT_EQ(store.read("pellora.prefs", "apiKey").secret, "sk-456 佩洛拉");
    EXPECT_EQ(store.read("pellora.prefs", "other").status, Status::absent);

    EXPECT_TRUE(store.remove("pellora.prefs", "apiKey"));
    EXPECT_EQ(store.read("pellora.prefs", "apiKey").status, Status::absent);
    EXPECT_TRUE(store.remove("pellora.prefs", "apiKey"));  // nothing left: still fine
}

TEST_F(CredentialStoreKeyring, AFileItemMovesIntoTheKeyringWhenRead)
{
    ASSERT_TRUE(CredentialStore(file, Backend::file).write("svc", "acct", "from-file"));
    CredentialStore store(file);
    EXPECT_EQ(store.read("svc", "acct").secret, "from-file");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(CredentialStore(file, Backend::secretService).read("svc", "acct").secret, "from-file");
    EXPECT_TRUE(store.remove("svc", "acct"));
}

TEST_F(CredentialStoreKeyring, PrefsStoreMovesTheApiKeyIntoTheKeyring)
{
    pellora::UserDefaults defaults(dir / "defaults.json");
    defaults.set("pellora.prefs", json{{"apiKey", "sk-old"}, {"voice", "af"}});
    CredentialStore credentials(file);
    {
        pellora::PrefsStore prefs(defaults, credentials);
        EXPECT_EQ(prefs.raw("apiKey"), "sk-old");
        EXPECT_EQ(defaults.value("pellora.prefs"), (json{{"voice", "af"}}));
    }
    EXPECT_EQ(CredentialStore(file, Backend::secretService).read("pellora.prefs", "apiKey").secret, "sk-old");
    EXPECT_EQ(pellora::PrefsStore(defaults, credentials).raw("apiKey"), "sk-old");
    EXPECT_TRUE(credentials.remove("pellora.prefs", "apiKey"));
}
