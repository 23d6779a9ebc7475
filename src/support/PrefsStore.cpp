#include "support/PrefsStore.h"

#include "platform/CredentialStore.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"

#include <nlohmann/json.hpp>

namespace pellora {

using nlohmann::json;

namespace {

// The stored dictionary when it has the right shape: an object of strings.
std::optional<PrefsStore::Dictionary> readDictionary(const UserDefaults& defaults)
{
    const std::optional<json> stored = defaults.value(PrefsStore::kDefaultsKey);
    if (!stored || !stored->is_object()) return std::nullopt;
    PrefsStore::Dictionary dictionary;
    for (const auto& [name, value] : stored->items()) {
        if (!value.is_string()) return std::nullopt;
        dictionary.emplace(name, value.get<std::string>());
    }
    return dictionary;
}

}  // namespace

PrefsStore::PrefsStore(UserDefaults& defaults, CredentialStore& credentials)
    : defaults_(defaults), credentials_(credentials)
{
    const std::string service(kDefaultsKey), account(kApiKey);
    // A stored value of the wrong shape: start empty, leave it untouched.
    std::optional<Dictionary> stored = readDictionary(defaults_);
    Dictionary cache = stored.value_or(Dictionary{});
    bool removed = false;  // from the stored dictionary: write it back

    std::erase_if(cache, [](const auto& entry) { return entry.first.starts_with("rbook"); });
    if (stored) removed = cache.size() != stored->size();

    // "apiKey" moves into the credential store; it leaves the defaults only
    // once the credential write succeeded.
    Dictionary toStore = cache;
    if (const auto apiKey = cache.find(kApiKey); apiKey != cache.end()) {
        if (credentials_.write(service, account, apiKey->second)) {
            toStore.erase(account);
            removed = true;
        } else {
            unmigratedApiKey_ = apiKey->second;
        }
    } else if (auto item = credentials_.read(service, account); item.found()) {
        cache.emplace(account, std::move(item.secret));
    }

    if (removed) defaults_.set(service, json(toStore));
    cache_ = std::move(cache);
}

std::string PrefsStore::raw(std::string_view name) const
{
    std::lock_guard lock(mutex_);
    const auto found = cache_.find(name);
    return found == cache_.end() ? std::string() : found->second;
}

PrefsStore::Dictionary PrefsStore::snapshot() const
{
    std::lock_guard lock(mutex_);
    return cache_;
}

void PrefsStore::set(const std::string& name, const std::string& value)
{
    dispatch::assertMainThread();
    Dictionary copy;
    std::optional<std::string> unmigrated;
    {
        std::lock_guard lock(mutex_);
        cache_.insert_or_assign(name, value);
        copy = cache_;
        unmigrated = unmigratedApiKey_;
    }
    if (name == kApiKey && credentials_.write(kDefaultsKey, name, value)) {
        unmigrated.reset();
        std::lock_guard lock(mutex_);
        unmigratedApiKey_.reset();
    }
    persist(std::move(copy), std::move(unmigrated));
}

void PrefsStore::persist(Dictionary copy, std::optional<std::string> unmigratedApiKey)
{
    copy.erase(std::string(kApiKey));
    if (unmigratedApiKey) copy.emplace(kApiKey, std::move(*unmigratedApiKey));
    defaults_.set(std::string(kDefaultsKey), json(copy));
}

}  // namespace pellora
