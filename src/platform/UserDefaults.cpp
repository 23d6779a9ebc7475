/*
 * Keeps a JSON object of settings in memory and mirrors it to one file. The constructor fills the
 * object from disk; after that, reads are answered from memory and the file is not read again.
 * Both single-key writers hand a one-element list to the batch writer, which edits the object and
 * rewrites the whole file at most once, all under the same lock as the readers.
 */
#include "platform/UserDefaults.h"

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/SystemLog.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace pellora {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// "<file>.corrupt-<local time>", with a counter when that name is taken.
fs::path asideName(const fs::path& file)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "unknown";
    if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = file.string() + ".corrupt-" + stamp;
    fs::path candidate = base;
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling link counts as a taken name too. The
    // second file set aside within one second gets "-1" at its end, the third "-2".
    for (int n = 1; fs::exists(fs::symlink_status(candidate, ignored)); ++n) candidate = base + "-" + std::to_string(n);
    return candidate;
}

}  // namespace

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)), values_(json::object())
{
    // A write killed before its rename leaves its temporary file behind.
    files::removeLeftTemporaries(file_);
    const Result<std::string> text = files::readAll(file_);
    if (!text && text.error().code == ENOENT) return;
    std::string problem;
    if (!text) {
        problem = text.error().message;
    } else {
        json parsed = json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
        // Text that does not parse gives a discarded value, which is no object either, so it is
        // set aside just like valid JSON such as [1, 2].
        if (parsed.is_object()) {
            values_ = std::move(parsed);
            return;
        }
        problem = parsed.is_discarded() ? "not JSON" : "not a JSON object";
    }
    // Keep the unusable file for inspection; the next write starts afresh.
    const fs::path aside = asideName(file_);
    std::error_code renameError;
    fs::rename(file_, aside, renameError);
    systemLog("PelloraMac: 用户默认值文件无法使用（" + problem + "）：" + file_.string() +
              (renameError ? "，无法移开：" + renameError.message() : "，已移到 " + aside.string()) + "；以空设置启动");
}

UserDefaults& UserDefaults::standard()
{
    static UserDefaults instance(paths::configDir() / "defaults.json");
    return instance;
}

std::optional<json> UserDefaults::value(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return *found;
}

Result<void> UserDefaults::set(const std::string& key, json value)
{
    return apply({{key, std::move(value)}});
}

Result<void> UserDefaults::remove(const std::string& key)
{
    return apply({{key, std::nullopt}});
}

Result<void> UserDefaults::apply(const std::vector<Change>& changes)
{
    std::lock_guard lock(mutex_);
    bool changed = false;
    for (const auto& [key, value] : changes) {
        const auto found = values_.find(key);
        if (!value) {
            if (found == values_.end()) continue;
            values_.erase(found);
        } else {
            if (found != values_.end() && *found == *value) continue;
            values_[key] = *value;
        }
        changed = true;
    }
    // After a failed write, setting the same value again finds it already in memory and changes
    // nothing, though the file still lacks it; the flag makes such a call write all the same.
    if (!changed && !unwritten_) return {};
    return persistLocked();
}

// The caller must hold mutex_, which is not recursive, so it is not taken again here.
Result<void> UserDefaults::persistLocked()
{
    // Invalid UTF-8 in a string is written as U+FFFD rather than failing.
    const std::string text = values_.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    if (const Result<void> written = files::replaceAtomically(file_, text); !written) {
        Error failure{written.error().code, "用户默认值写入失败：" + file_.string() + "：" + written.error().message};
        systemLog("PelloraMac: " + failure.message);
        unwritten_ = true;
        return failure;
    }
    unwritten_ = false;
    return {};
}

}  // namespace pellora
