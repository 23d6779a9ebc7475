#pragma once
// The voice pack: one zip archive of recognition models and offline voice
// files. Fetched with resumable downloads, checked against its manifest and
// merged into the models folder; every state change, and during a transfer
// the byte progress, goes to `onUpdate` on the main thread.
//
// Beside the models folder: "voicepack.resume" (resume data of the last
// failed or interrupted transfer). In the working folder: "models-staging"
// (only while an unpacking runs), the partial file of a transfer in progress
// and the private folder "voicepack-archive" where a finished archive waits
// for its unpacking. The working folder is the one beside the models folder,
// or, when the models folder lies on another volume (a link to another disk),
// the hidden folder ".voicepack" inside it: everything moves by renaming.
// Leftovers of a crash are removed when the object is made, so only the one
// instance of the application may make it. Every field is the main thread's.
//
// Each start and each cancel opens a new generation: whatever an older
// transfer or unpacking still reports is dropped, and a new transfer begins
// only once the one before it has ended.

#include "platform/Cancellation.h"
#include "platform/DownloadSession.h"
#include "platform/Result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pellora {

class PrefsStore;

class VoicePack : public std::enable_shared_from_this<VoicePack> {
public:
    enum class State { idle, downloading, installing, ready, error };
    static std::string_view rawName(State state);
    static std::optional<State> stateNamed(std::string_view name);

    using UrlProvider = std::function<std::string()>;
    using OnUpdate = std::function<void(State state, std::int64_t got, std::int64_t total, const std::string& err)>;

    static constexpr std::int64_t expectedArchiveSize = 601132052;
    static constexpr std::int64_t spaceNeeded = expectedArchiveSize * 4 / 3;
    static constexpr double progressInterval = 0.3;
    static constexpr const char* userAgent = "PelloraMac/voice-pack";
    // Far above the real pack: a download longer than this stops, and an
    // archive that says it unpacks to more is refused.
    static constexpr std::int64_t maxArchiveBytes = std::int64_t{2} << 30;
    static constexpr std::int64_t maxUnpackedBytes = std::int64_t{4} << 30;
    // Models hardly compress; an entry that inflates beyond this is a zip bomb.
    static constexpr double maxCompressionRatio = 100;
    // A download stops before its volume has less than this left.
    static constexpr std::int64_t keepFreeBytes = std::int64_t{64} << 20;

    // Make it with std::make_shared: reports and work on other queues hold it weakly.
    // `lockFailure`, when set, says why this process could not take the
    // instance lock: another instance may then be using the same files, so
    // this object touches none of them (no leftovers removed, no start) and
    // reports why as an error.
    VoicePack(std::filesystem::path modelsDir, UrlProvider urlProvider, OnUpdate onUpdate,
              std::optional<std::string> lockFailure = std::nullopt);
    // The address is the preference "voice_pack_url", trimmed, when it is not
    // empty, else `builtInUrl`; read at each start.
    VoicePack(std::shared_ptr<const PrefsStore> prefs, std::filesystem::path modelsDir, std::string builtInUrl,
              OnUpdate onUpdate, std::optional<std::string> lockFailure = std::nullopt);
    ~VoicePack();
    VoicePack(const VoicePack&) = delete;
    VoicePack& operator=(const VoicePack&) = delete;

    // Begins a transfer in the idle or error state, and in the ready state
    // when the pack is not wholly in place: `partMissing` (recognition has no
    // model or speech no offline voice, as the caller sees them) or no
    // recognition model in the models folder.
    void start(bool partMissing = false);
    void cancel();
    // At quit: stops a transfer under way and keeps what the next start needs
    // to continue it where it stopped.
    void stopForQuit();
    void refreshFromDisk();
    // Unpacks a finished archive, which it then deletes, into the models
    // folder; the archive must lie on the models folder's volume.
    void installZip(const std::filesystem::path& archive);

    State state() const { return state_; }
    std::int64_t got() const { return got_; }
    std::int64_t total() const { return total_; }
    const std::string& errText() const { return errText_; }
    nlohmann::json mirror() const;

    const std::filesystem::path& modelsDir() const { return modelsDir_; }
    const std::filesystem::path& stagingDir() const { return stagingDir_; }
    const std::filesystem::path& resumeFile() const { return resumeFile_; }
    const std::filesystem::path& archiveDir() const { return archiveDir_; }
    const std::filesystem::path& workDir() const { return workDir_; }

    // Whether the models folder holds a voice pack: a recognition model as
    // services/ModelFiles.h defines it. Reads the file system only; any thread.
    static bool isInstalled(const std::filesystem::path& modelsDir);
    // Merges the folder `from` into `to`: files replace files, folders are merged.
    static Result<void> mergeDir(const std::filesystem::path& from, const std::filesystem::path& to);
    // "%.0fMB" or, from 1024 MiB on, "%.1fGB".
    static std::string human(std::int64_t bytes);

private:
    // Download-client calls, on the main thread in the order the client made them.
    void didWriteData(std::int64_t written, std::int64_t expected);
    void didFinish(int status, Result<std::filesystem::path> moved);
    void didComplete(const std::optional<DownloadFailure>& failure);

    Result<void> unpack(const std::filesystem::path& archive, const std::shared_ptr<const Cancellation>& cancellation) const;
    Result<std::int64_t> spaceToUnpack(const std::filesystem::path& archive) const;
    void unpacked(std::uint64_t generation, const Result<void>& outcome);

    bool isCurrentTransfer() const { return transferGeneration_ == generation_; }
    void resumeTask();
    void removeLeftovers() const;
    const std::filesystem::path& workVolume() const;

    void setState(State state, const std::string& err);
    void fail(const std::string& message, const std::string& resumeData = {});
    void report(State state, std::int64_t got, std::int64_t total, const std::string& err);
    HttpRequest requestFor(const std::string& url) const;
    DownloadSession& session();

    const std::filesystem::path modelsDir_;
    const std::filesystem::path workDir_;
    const std::filesystem::path stagingDir_;
    const std::filesystem::path resumeFile_;
    const std::filesystem::path archiveDir_;
    const UrlProvider urlProvider_;
    const OnUpdate onUpdate_;
    // The error text of a pack that must leave its files alone; empty when it may use them.
    const std::string offLimits_;
    std::unique_ptr<DownloadSession> session_;
    std::shared_ptr<DownloadTask> task_;
    State state_;
    std::int64_t got_ = 0;
    std::int64_t total_ = 0;
    std::string errText_;
    double lastEmit_ = 0;
    bool usedResume_ = false;
    std::optional<std::string> startedURL_;
    // Unpackings handed to the unpacking queue that have not reported back:
    // while there is one, the staging folder is theirs.
    int unpackings_ = 0;
    std::uint64_t generation_ = 0;
    // The generation of the transfer that has not ended yet, if one has not:
    // every client call until its end is that transfer's.
    std::optional<std::uint64_t> transferGeneration_;
    // `task_` waits for the end of an older transfer before it is resumed.
    bool resumePending_ = false;
    std::shared_ptr<Cancellation> unpacking_;  // of the current unpacking
};

}  // namespace pellora
