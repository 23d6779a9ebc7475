#pragma once
// The platform's credential store: secrets (UTF-8 text) identified by a
// service and an account, kept by the Secret Service (GNOME Keyring, KWallet)
// through libsecret, or, where the Secret Service fails, in a file that only
// the user can read.

#include "platform/Result.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pellora {

class CredentialStore {
public:
    enum class Backend {
        secretServiceOrFile,  // the Secret Service; the file whenever it fails
        secretService,        // the Secret Service only
        file,                 // the file only
    };

    // `fallbackFile`: a JSON object {service: {account: secret}}, mode 0600.
    explicit CredentialStore(std::filesystem::path fallbackFile, Backend backend = Backend::secretServiceOrFile);

    // The process's store: the Secret Service, else paths::configDir() / "credentials.json".
    static CredentialStore& standard();

    CredentialStore(const CredentialStore&) = delete;
    CredentialStore& operator=(const CredentialStore&) = delete;

    // The calls below block: the Secret Service may show a prompt (unlock the
    // keyring, choose a password for a new one) and wait for the user. Call
    // them off the main thread, except a read at start-up.

    // The secret, or nullopt when there is no item. An error when the store
    // could not tell (a refused prompt, an unreadable fallback file).
    Result<std::optional<std::string>> read(std::string_view service, std::string_view account);

    // Creates or replaces the item. Whenever the Secret Service cannot take it
    // (none to reach, a refusal), the fallback file does. On an error the
    // previous item, if any, is left as it was.
    Result<void> write(std::string_view service, std::string_view account, std::string_view secret);

    // Succeeds when no item remains (removed, or there was none).
    Result<void> remove(std::string_view service, std::string_view account);

    const std::filesystem::path& fallbackFile() const { return fallbackFile_; }

private:
    class FileItems;

    bool secretServiceUsable() const { return backend_ != Backend::file; }
    bool fileUsable() const { return backend_ != Backend::secretService; }
    void noteFallback(const std::string& reason);

    const std::filesystem::path fallbackFile_;
    const Backend backend_;
    std::mutex mutex_;  // one operation at a time: the fallback file is read, changed and replaced
    bool fallbackLogged_ = false;
};

}  // namespace pellora
