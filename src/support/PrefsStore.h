#pragma once
// The user's preferences: string values under string names, set by the page
// and read by the native services.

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
    // credential store, writing back what changed. Both stores must outlive
    // this object.
    PrefsStore(UserDefaults& defaults, CredentialStore& credentials);

    PrefsStore(const PrefsStore&) = delete;
    PrefsStore& operator=(const PrefsStore&) = delete;

    // The value stored under `name`, or the empty string. Any thread.
    std::string raw(std::string_view name) const;

    // Stores one value and persists the whole set. Calls must not overlap
    // (the bridge calls it on the main thread) so the writes keep their order.
    void set(const std::string& name, const std::string& value);

    // Every preference, "apiKey" included. Any thread.
    Dictionary snapshot() const;

private:
    void persist(Dictionary copy, std::optional<std::string> unmigratedApiKey);

    UserDefaults& defaults_;
    CredentialStore& credentials_;
    mutable std::mutex mutex_;  // guards the two fields below
    Dictionary cache_;
    // An "apiKey" that is still in the stored dictionary because moving it into
    // the credential store failed at load; carried along by every write until
    // a credential write of "apiKey" succeeds, so it is never lost.
    std::optional<std::string> unmigratedApiKey_;
};

}  // namespace pellora
