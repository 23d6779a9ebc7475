#pragma once
// The user's preferences: string values under string names, set by the page
// and read by the native services.

#include "platform/Dispatch.h"
#include "platform/Result.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

    // The longest name and value taken, and the most that the names and
    // values of the whole set may hold together, in bytes as the stored file
    // holds them (escapes included): the set is written at every change and
    // read at every launch, and the page gets all of it after every change.
    // "apiKey", which the credential store keeps, counts for none of the
    // whole, so that a full set never keeps the user from saving a key.
    static constexpr std::size_t kMaximumNameBytes = 256;
    static constexpr std::size_t kMaximumValueBytes = 64 * 1024;
    static constexpr std::size_t kMaximumTotalBytes = 1024 * 1024;

    // Called on the store's queue once the write that took a value has ended:
    // an error, with the system's text for its cause, when the disk did not
    // keep the value and the store went back to what the disk holds; else
    // success (kept, or set again since, which that set's own call tells).
    using Written = std::function<void(const Result<void>& kept)>;

    // Stores one value, seen at once by every reader, and persists the whole
    // set on the store's own serial queue: a credential store may wait for
    // the user to answer a keyring prompt, and the caller (the bridge, on the
    // main thread) must not. Writes keep the order of the calls; one write
    // takes every change made before it starts, so a burst of calls faster
    // than the disk costs a few writes, not one copy of the set each. A write
    // that fails (a full disk) takes back each value it did not keep that has
    // not been set again since, so what every reader sees is what the next
    // launch finds. A longer name or value, or one that would take the set
    // past its whole, is refused with a line in the system log; nothing
    // changes and `written` is not called. A set already past it (stored by a
    // version without the bound) still takes any change that makes it
    // smaller. True when the value was stored.
    bool set(const std::string& name, const std::string& value, Written written = {});

    // Every preference, "apiKey" included. Any thread.
    Dictionary snapshot() const;

    // Waits until every write asked for so far has ended, at most `timeout`;
    // true when they have. For the quit sequence and tests.
    bool waitForWrites(std::chrono::milliseconds timeout);

private:
    void persistLatest();
    // The names of `copy` that the disk does not hold after the write, and why.
    std::optional<std::pair<std::vector<std::string>, Error>> persist(Dictionary copy, std::optional<std::string> apiKey);
    std::vector<std::string> takeBackUnkept(const Dictionary& copy, const std::vector<std::string>& unkept);

    UserDefaults& defaults_;
    CredentialStore& credentials_;
    mutable std::mutex mutex_;  // guards the five fields below
    Dictionary cache_;
    std::size_t counted_ = 0;  // the bytes of cache_ that count for the whole
    bool writeQueued_ = false;  // a write that has not started yet will take cache_
    std::optional<std::string> newApiKey_;  // set since the last write started, for the credential store
    std::vector<std::pair<std::string, Written>> waiting_;  // for the write that has not started yet
    // Used on the writer queue only: the set as the disk holds it, "apiKey"
    // as the credential store or the stored dictionary holds it.
    Dictionary stored_;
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
