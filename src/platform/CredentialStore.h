#pragma once
// The platform's credential store: secrets (UTF-8 text) identified by a
// service and an account, kept by the Secret Service (GNOME Keyring, KWallet)
// through libsecret, or, where no Secret Service can be used, in a file that
// only the user can read.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace pellora {

class CredentialStore {
public:
    enum class Backend {
        secretServiceOrFile,  // the Secret Service; the file when it is not usable
        secretService,        // the Secret Service only
        file,                 // the file only
    };

    struct ReadResult {
        enum class Status { found, absent, failed };
        Status status = Status::absent;
        std::string secret;  // set when found

        bool found() const { return status == Status::found; }
    };

    // `fallbackFile`: a JSON object {service: {account: secret}}, mode 0600.
    explicit CredentialStore(std::filesystem::path fallbackFile, Backend backend = Backend::secretServiceOrFile);

    // The process's store: the Secret Service, else paths::configDir() / "credentials.json".
    static CredentialStore& standard();

    CredentialStore(const CredentialStore&) = delete;
    CredentialStore& operator=(const CredentialStore&) = delete;

    // absent: no item. failed: the store could not tell (a locked keyring, a
    // refused prompt, an unreadable fallback file).
    ReadResult read(std::string_view service, std::string_view account);

    // Creates or replaces the item. False when it was not stored; the previous
    // item, if any, is then left as it was.
    bool write(std::string_view service, std::string_view account, std::string_view secret);

    // True when no item remains (removed, or there was none).
    bool remove(std::string_view service, std::string_view account);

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
