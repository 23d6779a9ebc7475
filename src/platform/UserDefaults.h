#pragma once
// The user defaults: one JSON object per user, string keys to JSON values.

#include "platform/Result.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora {

class UserDefaults {
public:
    // One change of `apply`: a value to store, or nullopt to remove the key.
    using Change = std::pair<std::string, std::optional<nlohmann::json>>;

    // Loads `file`, after removing the temporary files a killed write left
    // beside it (the one instance of the application is its one writer).
    // A missing file gives an empty store. A file that cannot be
    // read or is not a JSON object is renamed aside to
    // "<name>.corrupt-<YYYYmmdd-HHMMSS>" (never overwritten), with a system-log
    // line, and the store starts empty.
    explicit UserDefaults(std::filesystem::path file);

    // The process's store: paths::configDir() / "defaults.json".
    static UserDefaults& standard();

    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    std::optional<nlohmann::json> value(std::string_view key) const;

    // Each call changes the in-memory copy and, when something changed or
    // the last write failed, replaces the file atomically once. An error when
    // the file does not hold the change: it stays in memory for the running
    // process (a later successful write persists it) and a system-log line is
    // written. Any
    // thread; one lock serialises readers and writers.
    Result<void> set(const std::string& key, nlohmann::json value);
    Result<void> remove(const std::string& key);
    Result<void> apply(const std::vector<Change>& changes);

    const std::filesystem::path& file() const { return file_; }

private:
    Result<void> persistLocked();

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    nlohmann::json values_;  // always an object
    bool unwritten_ = false;  // the file lacks what values_ holds: the last write failed
};

}  // namespace pellora
