#include "platform/CredentialStore.h"

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/SystemLog.h"

#include <libsecret/secret.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

namespace pellora {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// ---- Secret Service ---------------------------------------------------------

enum class Outcome {
    ok,        // done (lookup: found; clear: removed or nothing to remove)
    absent,    // lookup only: no such item
    unusable,  // no Secret Service to talk to: no bus, no service, no keyring
    failed,    // the service answered with a refusal: locked, dismissed, timed out
    // A write takes the fallback file after either; a read tells them apart.
};

struct ServiceResult {
    Outcome outcome;
    std::string secret;
    std::string message;
};

const SecretSchema* schema()
{
    static const SecretSchema instance = [] {
        SecretSchema s{};
        s.name = "cn.pellora.Pellora.Credential";
        s.flags = SECRET_SCHEMA_NONE;  // items of this schema only
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &instance;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Errors that mean the Secret Service cannot be reached at all, as opposed to
// a service that is there and said no.
bool meansUnusable(const GError& error)
{
    // A display but no session bus: GLib tries to start one with dbus-launch,
    // which may be missing or fail.
    if (error.domain == G_SPAWN_ERROR || error.domain == G_SPAWN_EXIT_ERROR) return true;
    if (error.domain == G_IO_ERROR) {
        // No bus address, no socket, no autolaunch ("Cannot autolaunch D-Bus
        // without X11 $DISPLAY"), connection refused or closed.
        return error.code != G_IO_ERROR_TIMED_OUT && error.code != G_IO_ERROR_CANCELLED &&
               error.code != G_IO_ERROR_DBUS_ERROR;
    }
    if (error.domain == G_DBUS_ERROR) {
        switch (error.code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:     // no provider of org.freedesktop.secrets
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_UNKNOWN_METHOD:      // no default collection ("Object does not exist at path")
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
            return true;
        default:
            return false;
        }
    }
    return false;
}

ServiceResult failure(GError* raw)
{
    ErrorPtr error(raw);
    if (!error) return {Outcome::failed, {}, "unknown error"};
    return {meansUnusable(*error) ? Outcome::unusable : Outcome::failed, {}, error->message};
}

ServiceResult serviceLookup(const std::string& service, const std::string& account)
{
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                            "account", account.c_str(), nullptr);
    if (error) {
        if (value) secret_value_unref(value);
        return failure(error);
    }
    if (!value) return {Outcome::absent, {}, {}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    ServiceResult result{Outcome::ok, std::string(bytes, length), {}};
    secret_value_unref(value);
    return result;
}

ServiceResult serviceStore(const std::string& service, const std::string& account, std::string_view secret)
{
    const std::string label = "Pellora " + service + " " + account;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                              nullptr, &error, "service", service.c_str(), "account",
                                                              account.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored) return failure(error);
    return {Outcome::ok, {}, {}};
}

ServiceResult serviceClear(const std::string& service, const std::string& account)
{
    GError* error = nullptr;
    // False without an error: there was nothing to remove.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) return failure(error);
    return {Outcome::ok, {}, {}};
}

}  // namespace

// ---- The fallback file --------------------------------------------------------

// The file's items, {service: {account: secret}}, loaded whole and saved whole.
class CredentialStore::FileItems {
public:
    explicit FileItems(const fs::path& file) : file_(file)
    {
        const Result<std::string> text = files::readAll(file_);
        if (!text && text.error().code == ENOENT) return;
        if (!text) {
            problem_ = text.error().message;
            problemCode_ = text.error().code;
            unreadable_ = true;
            return;
        }
        json parsed = json::parse(text.value(), nullptr, false);
        bool wellFormed = parsed.is_object();
        if (wellFormed) {
            for (const auto& [service, accounts] : parsed.items()) {
                wellFormed = wellFormed && accounts.is_object();
                if (!wellFormed) break;
                for (const auto& [account, secret] : accounts.items()) wellFormed = wellFormed && secret.is_string();
            }
        }
        if (wellFormed) {
            items_ = parsed.get<Items>();
        } else {
            problem_ = "not a JSON object of objects of strings";
        }
    }

    bool usable() const { return problem_.empty(); }
    Error problem() const { return {problemCode_, "凭据文件无法使用：" + file_.string() + "：" + problem_}; }

    std::optional<std::string> get(const std::string& service, const std::string& account) const
    {
        const auto accounts = items_.find(service);
        if (accounts == items_.end()) return std::nullopt;
        const auto secret = accounts->second.find(account);
        if (secret == accounts->second.end()) return std::nullopt;
        return secret->second;
    }

    void put(const std::string& service, const std::string& account, std::string_view secret)
    {
        items_[service].insert_or_assign(account, std::string(secret));
    }

    // True when something was erased.
    bool erase(const std::string& service, const std::string& account)
    {
        const auto accounts = items_.find(service);
        if (accounts == items_.end() || accounts->second.erase(account) == 0) return false;
        if (accounts->second.empty()) items_.erase(accounts);
        return true;
    }

    // Replaces the file (removes it when no item is left). A file that could
    // be read but not understood is first kept aside, never overwritten.
    Result<void> save()
    {
        if (unreadable_) return problem();
        if (!problem_.empty()) {
            const fs::path aside = file_.string() + ".corrupt-" + std::to_string(std::time(nullptr));
            std::error_code error;
            fs::rename(file_, aside, error);
            if (error) return Error{error.value(), "凭据文件无法移开：" + file_.string() + "：" + error.message()};
            systemLog("PelloraMac: 凭据文件无法解析（" + problem_ + "），已移到 " + aside.string());
            problem_.clear();
        }
        Result<void> written;
        if (items_.empty()) {
            std::error_code error;
            fs::remove(file_, error);
            if (error) written = Error{error.value(), error.message()};
        } else {
            written = files::replaceAtomically(file_, json(items_).dump(2, ' ', false, json::error_handler_t::replace) + "\n");
        }
        if (written) return {};
        Error failure{written.error().code, "凭据文件写入失败：" + file_.string() + "：" + written.error().message};
        systemLog("PelloraMac: " + failure.message);
        return failure;
    }

private:
    using Items = std::map<std::string, std::map<std::string, std::string>>;

    const fs::path& file_;
    Items items_;
    std::string problem_;
    int problemCode_ = 0;
    bool unreadable_ = false;
};

// ---- The store ------------------------------------------------------------------

CredentialStore::CredentialStore(fs::path fallbackFile, Backend backend)
    : fallbackFile_(std::move(fallbackFile)), backend_(backend)
{
}

CredentialStore& CredentialStore::standard()
{
    static CredentialStore instance(paths::configDir() / "credentials.json");
    return instance;
}

void CredentialStore::noteFallback(const std::string& reason)
{
    if (fallbackLogged_) return;
    fallbackLogged_ = true;
    systemLog("PelloraMac: 无法使用 Secret Service（" + reason + "），凭据改存于仅本用户可读的文件 " +
              fallbackFile_.string());
}

// With both backends, an item in the file is the newest: every successful
// Secret Service write removes the file's copy. A read never writes: moving
// the item could bring up a keyring prompt in the middle of a read.
Result<std::optional<std::string>> CredentialStore::read(std::string_view serviceName, std::string_view accountName)
{
    const std::string service(serviceName), account(accountName);
    std::lock_guard lock(mutex_);
    std::optional<Error> fileProblem;
    if (fileUsable()) {
        FileItems file(fallbackFile_);
        if (!file.usable()) {
            fileProblem = file.problem();
        } else if (auto secret = file.get(service, account)) {
            return secret;
        }
    }
    // No item in the file: an unreadable file means the store cannot tell.
    auto noItem = [&]() -> Result<std::optional<std::string>> {
        if (fileProblem) return *fileProblem;
        return std::optional<std::string>();
    };
    if (!secretServiceUsable()) return noItem();

    ServiceResult found = serviceLookup(service, account);
    switch (found.outcome) {
    case Outcome::ok: return std::optional(std::move(found.secret));
    case Outcome::absent: return noItem();
    case Outcome::unusable:
        if (!fileUsable()) return Error{0, found.message};
        noteFallback(found.message);
        return noItem();
    case Outcome::failed: break;
    }
    systemLog("PelloraMac: 凭据读取失败：" + found.message);
    return Error{0, found.message};
}

Result<void> CredentialStore::write(std::string_view serviceName, std::string_view accountName, std::string_view secret)
{
    const std::string service(serviceName), account(accountName);
    std::lock_guard lock(mutex_);
    if (secretServiceUsable()) {
        const ServiceResult stored = serviceStore(service, account, secret);
        if (stored.outcome == Outcome::ok) {
            // An older copy in the file would be read before the keyring's.
            if (fileUsable()) {
                FileItems file(fallbackFile_);
                if (file.usable() && file.erase(service, account)) return file.save();
            }
            return {};
        }
        if (!fileUsable()) {
            systemLog("PelloraMac: 凭据写入失败：" + stored.message);
            return Error{0, stored.message};
        }
        // Whatever kept the Secret Service from taking the item, it must not
        // end up stored nowhere.
        if (stored.outcome == Outcome::unusable) {
            noteFallback(stored.message);
        } else {
            systemLog("PelloraMac: Secret Service 未能保存凭据（" + stored.message + "），改存于仅本用户可读的文件 " +
                      fallbackFile_.string());
        }
    }
    FileItems file(fallbackFile_);
    file.put(service, account, secret);
    return file.save();
}

Result<void> CredentialStore::remove(std::string_view serviceName, std::string_view accountName)
{
    const std::string service(serviceName), account(accountName);
    std::lock_guard lock(mutex_);
    std::optional<Error> failure;
    if (secretServiceUsable()) {
        const ServiceResult cleared = serviceClear(service, account);
        if (cleared.outcome == Outcome::failed || (cleared.outcome == Outcome::unusable && !fileUsable()))
            failure = Error{0, cleared.message};
    }
    if (fileUsable()) {
        FileItems file(fallbackFile_);
        if (!file.usable()) {
            failure = file.problem();
        } else if (file.erase(service, account)) {
            if (auto saved = file.save(); !saved) failure = saved.error();
        }
    }
    if (failure) return *failure;
    return {};
}

}  // namespace pellora
