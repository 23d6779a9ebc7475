#include "support/PrefsStore.h"

#include "platform/CredentialStore.h"
#include "platform/Dispatch.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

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

// The bytes `text` takes in the stored file, quotes left out: the user
// defaults write it JSON-escaped (a control character as six bytes, a byte
// that is no UTF-8 as the three of U+FFFD), and the page gets it so again.
std::size_t writtenBytes(std::string_view text)
{
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace).size() - 2;
}

// What an entry of `name`, written in `bytes`, counts for the whole set.
std::size_t counted(std::string_view name, std::size_t bytes)
{
    return name == PrefsStore::kApiKey ? 0 : bytes;
}

std::size_t countedBytes(std::string_view name, std::string_view value)
{
    return counted(name, writtenBytes(name) + writtenBytes(value));
}

}  // namespace

PrefsStore::PrefsStore(UserDefaults& defaults, CredentialStore& credentials)
    : defaults_(defaults), credentials_(credentials)
{
    // A stored value of the wrong shape: start empty, leave it untouched.
    std::optional<Dictionary> stored = readDictionary(defaults_);
    Dictionary cache = stored.value_or(Dictionary{});
    std::erase_if(cache, [](const auto& entry) { return entry.first.starts_with("rbook"); });
    const bool dropped = stored && cache.size() != stored->size();

    std::optional<std::string> keyToMove;
    if (const auto apiKey = cache.find(kApiKey); apiKey != cache.end()) {
        // "apiKey" moves into the credential store; it leaves the stored
        // dictionary only once the credential write succeeded.
        unstoredApiKey_ = apiKey->second;
        keyToMove = apiKey->second;
    } else {
        // Read here, before the page is built: the key is part of its first state.
        if (auto item = credentials_.read(kDefaultsKey, kApiKey); item && item.value())
            cache.emplace(kApiKey, std::move(*item.value()));
    }
    for (const auto& [name, value] : cache) counted_ += countedBytes(name, value);
    stored_ = cache;
    if (keyToMove || dropped) writer_.async([this, copy = cache, keyToMove] { persist(copy, keyToMove); });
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

bool PrefsStore::set(const std::string& name, const std::string& value, Written written)
{
    dispatch::assertMainThread();
    const std::size_t nameBytes = writtenBytes(name), valueBytes = writtenBytes(value);
    if (nameBytes > kMaximumNameBytes || valueBytes > kMaximumValueBytes) {
        systemLog("PelloraMac: 偏好设置过长，未保存（名称 " + std::to_string(nameBytes) + " 字节，值 " +
                  std::to_string(valueBytes) + " 字节）");
        return false;
    }
    std::size_t whole = 0;
    bool taken = false, writeQueued = false;
    {
        std::lock_guard lock(mutex_);
        const auto found = cache_.find(name);
        whole = counted_ - (found == cache_.end() ? 0 : countedBytes(name, found->second)) +
                counted(name, nameBytes + valueBytes);
        taken = whole <= kMaximumTotalBytes || whole <= counted_;
        if (taken) {
            counted_ = whole;
            cache_.insert_or_assign(name, value);
            if (name == kApiKey) newApiKey_ = value;
            if (written) waiting_.emplace_back(name, std::move(written));
            writeQueued = std::exchange(writeQueued_, true);
        }
    }
    if (!taken) {
        systemLog("PelloraMac: 偏好设置已满，未保存 " + name + "（共 " + std::to_string(whole) + " 字节，最多 " +
                  std::to_string(kMaximumTotalBytes) + " 字节）");
        return false;
    }
    if (!writeQueued) writer_.async([this] { persistLatest(); });
    return true;
}

bool PrefsStore::waitForWrites(std::chrono::milliseconds timeout)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    writer_.async([done] { done->set_value(); });
    return finished.wait_for(timeout) == std::future_status::ready;
}

// On the writer queue: the set as it is now, and the key when it changed.
// Each set it takes hears whether its value was kept.
void PrefsStore::persistLatest()
{
    Dictionary copy;
    std::optional<std::string> apiKey;
    std::vector<std::pair<std::string, Written>> waiting;
    {
        std::lock_guard lock(mutex_);
        copy = cache_;
        apiKey = std::exchange(newApiKey_, std::nullopt);
        waiting = std::exchange(waiting_, {});
        writeQueued_ = false;
    }
    const auto unkept = persist(copy, std::move(apiKey));
    const std::vector<std::string> takenBack = unkept ? takeBackUnkept(copy, unkept->first) : std::vector<std::string>{};
    for (const auto& [name, written] : waiting) {
        const bool lost = std::find(takenBack.begin(), takenBack.end(), name) != takenBack.end();
        written(lost ? Result<void>(unkept->second) : Result<void>());
    }
}

// On the writer queue: `apiKey` is a new key to put into the credential store.
std::optional<std::pair<std::vector<std::string>, Error>> PrefsStore::persist(Dictionary copy,
                                                                                std::optional<std::string> apiKey)
{
    bool keyStored = false;
    const std::optional<std::string> unstoredBefore = unstoredApiKey_;
    if (apiKey) {
        keyStored = credentials_.write(kDefaultsKey, kApiKey, *apiKey).ok();
        if (keyStored) {
            unstoredApiKey_.reset();
        } else {
            unstoredApiKey_ = *apiKey;
        }
    }
    Dictionary toStore = copy;
    toStore.erase(std::string(kApiKey));
    if (unstoredApiKey_) toStore.emplace(kApiKey, *unstoredApiKey_);
    // A failed write is logged by the defaults; the next one carries along
    // what has been set again since.
    const Result<void> written = defaults_.set(std::string(kDefaultsKey), json(toStore));
    if (keyStored) stored_.insert_or_assign(std::string(kApiKey), *apiKey);
    if (written) {
        stored_ = std::move(copy);
        return std::nullopt;
    }
    // The disk holds the new key nowhere: later writes must not carry it.
    if (apiKey && !keyStored) unstoredApiKey_ = unstoredBefore;
    std::vector<std::string> unkept;
    for (const auto& [name, value] : copy) {
        const auto held = stored_.find(name);
        if (held == stored_.end() || held->second != value) unkept.push_back(name);
    }
    const int code = written.error().code;
    return std::pair{std::move(unkept), Error{code, code ? std::generic_category().message(code) : written.error().message}};
}

// On the writer queue, after a failed write of `copy`: the values of
// `unkept` that nothing has set again since go back to what the disk holds.
// Gives the names taken back.
std::vector<std::string> PrefsStore::takeBackUnkept(const Dictionary& copy, const std::vector<std::string>& unkept)
{
    std::vector<std::string> takenBack;
    std::lock_guard lock(mutex_);
    for (const auto& name : unkept) {
        const auto now = cache_.find(name);
        if (now == cache_.end() || now->second != copy.at(name)) continue;
        counted_ -= countedBytes(name, now->second);
        if (const auto held = stored_.find(name); held != stored_.end()) {
            counted_ += countedBytes(name, held->second);
            now->second = held->second;
        } else {
            cache_.erase(now);
        }
        takenBack.push_back(name);
    }
    return takenBack;
}

}  // namespace pellora
