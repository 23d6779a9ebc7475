#pragma once
// The user's preferences: string values under string names, set by the page
// and read by the native services.

#include "platform/Dispatch.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pellora {

class UserDefaults;
class CredentialStore;

class PrefsStore {
public:
    using Dictionary = std::map<std::string, std::string, std::less<>>;

    // The user-defaults key of the dictionary; also the credential item's service.
    static constexpr std::string_view kDefaultsKey = "pellora.prefs";
    // The one preference kept in the credential store; also the item's account.
    static constexpr std::string_view kApiKey = "apiKey";

    // Loads the preferences: drops "rbook" entries and moves "apiKey" into the
    // credential store, writing back what changed (in the background). Both
    // stores must outlive this object.
    PrefsStore(UserDefaults& defaults, CredentialStore& credentials);

    PrefsStore(const PrefsStore&) = delete;
    PrefsStore& operator=(const PrefsStore&) = delete;

    // The value stored under `name`, or the empty string. Any thread.
    std::string raw(std::string_view name) const;

    // The longest name and value taken, in bytes: the whole set is written at
    // every change and read at every launch, and the page gets all of it.
    static constexpr std::size_t kMaximumNameBytes = 256;
    static constexpr std::size_t kMaximumValueBytes = 64 * 1024;

    // Stores one value, seen at once by every reader, and persists the whole
    // set on the store's own serial queue: a credential store may wait for
    // the user to answer a keyring prompt, and the caller (the bridge, on the
    // main thread) must not. Writes keep the order of the calls. A longer
    // name or value is refused with a line in the system log; nothing changes.
    void set(const std::string& name, const std::string& value);

    // Every preference, "apiKey" included. Any thread.
    Dictionary snapshot() const;

    // Waits until every write asked for so far has ended, at most `timeout`;
    // true when they have. For the quit sequence and tests.
    bool waitForWrites(std::chrono::milliseconds timeout);

private:
    void persist(Dictionary copy, std::optional<std::string> apiKey);

    UserDefaults& defaults_;
    CredentialStore& credentials_;
    mutable std::mutex mutex_;  // guards cache_
    Dictionary cache_;
    // Used on the writer queue only. The newest "apiKey" that the credential
    // store did not take: it stays in the stored dictionary, carried along by
    // every write, until a credential write of "apiKey" succeeds, so neither
    // it is lost nor an older key revived at the next launch.
    std::optional<std::string> unstoredApiKey_;
    // Last: destroyed first, finishing the writes still queued while the
    // fields above are alive.
    dispatch::Queue writer_{"pellora.prefs", 1};
};

}  // namespace pellora
