#include "services/VoicePack.h"

#include "platform/Archive.h"
#include "platform/Dispatch.h"
#include "platform/Files.h"
#include "platform/System.h"
#include "platform/Uuid.h"
#include "services/ModelFiles.h"
#include "support/PrefsStore.h"
#include "support/Text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace pellora {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

double wallClockSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Unpackings run one after another, never two on the staging folder at once:
// one that outlived a cancel finishes before the next begins.
dispatch::Queue& unpackingQueue()
{
    static auto* queue = new dispatch::Queue("pellora.voicepack.unpack", 1);  // lives as long as the process
    return *queue;
}

constexpr const char* kArchivePrefix = "voice-pack-";
constexpr const char* kPartialPrefix = "voicepack.partial-";
constexpr int kNoModel = 3;
const std::string kNoModelText = "语音包里没有可用的语音模型，未安装";

// Without the instance lock, the error a start reports.
std::string offLimitsText(const std::string& lockFailure)
{
    return "语音包已停用：无法锁定数据文件夹（" + lockFailure + "），为免与同时运行的另一个佩洛拉互相删掉下载的文件，"
           "这次不下载也不安装语音包。请检查这个文件夹，然后重新启动佩洛拉。";
}

// A finished archive that no unpacking will take any more.
bool isArchiveName(const std::string& name)
{
    return name.starts_with(kArchivePrefix) && name.ends_with(".zip");
}

// Removes the regular files of `folder` that `leftover` picks; links are left alone.
void removeFilesIn(const fs::path& folder, const std::function<bool(const fs::path&)>& leftover)
{
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (!it->is_symlink(ignored) && it->is_regular_file(ignored) && leftover(it->path())) fs::remove(it->path(), ignored);
    }
}

// Where downloads and unpackings put their files: on the models folder's
// volume, so that the finished download and the unpacked files reach it by
// renaming, never by copying (a copy across volumes would also need the room twice).
fs::path workDirFor(const fs::path& modelsDir)
{
    const fs::path beside = modelsDir.parent_path();
    if (files::sameVolume(modelsDir, beside) == false) return modelsDir / ".voicepack";
    return beside;
}

Error fileError(const std::error_code& error, std::string_view what, const fs::path& path)
{
    return {error.value(), std::string(what) + "“" + path.filename().string() + "”失败：" + error.message()};
}

// Puts `item` at `target`, replacing whatever is there. A link found at the
// target is removed itself, never followed.
Result<void> replaceWith(const fs::path& item, const fs::path& target)
{
    std::error_code error;
    if (fs::exists(fs::symlink_status(target, error))) {
        fs::remove_all(target, error);
        if (error) return fileError(error, "删除", target);
    }
    fs::rename(item, target, error);
    if (error) return fileError(error, "移动", item);
    return {};
}

bool isFolder(const fs::path& item)
{
    std::error_code error;
    return fs::is_directory(fs::symlink_status(item, error));
}

// The children of `folder` in the order the listing gives them.
Result<std::vector<fs::path>> childrenOf(const fs::path& folder)
{
    std::vector<fs::path> children;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        children.push_back(it->path());
    if (error) return fileError(error, "读取文件夹", folder);
    return children;
}

// A manifest entry's "bytes": a number with an integral value.
std::optional<std::int64_t> integral(const Json& value)
{
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (!value.is_number_float()) return std::nullopt;
    double number = value.get<double>();
    if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(number);
}

// A manifest path names a file of the pack: relative, and inside it once
// its "." and ".." parts are resolved.
bool namesAFileOfThePack(const std::string& path)
{
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    const fs::path name(path);
    if (name.is_absolute()) return false;
    const fs::path normal = name.lexically_normal();
    return !normal.empty() && normal != "." && *normal.begin() != "..";
}

// Compares the unpacked files with the manifest, when there is one of the
// expected shape; the first file of another size fails. A manifest that
// names a path outside the pack refuses it before any file is looked at.
Result<void> checkManifest(const fs::path& staging)
{
    auto text = files::readAll(staging / "manifest.json");
    if (!text) return {};
    auto manifest = Json::parse(text.value(), nullptr, false);
    if (!manifest.is_object() || manifest.empty()) return {};
    auto list = manifest.find("files");
    if (list == manifest.end() || !list->is_array() || list->empty()) return {};
    if (!std::all_of(list->begin(), list->end(), [](const Json& entry) { return entry.is_object(); })) return {};
    for (const auto& entry : *list) {
        auto path = entry.find("path");
        if (path != entry.end() && path->is_string() && !namesAFileOfThePack(path->get<std::string>()))
            return Error{2, "语音包不完整（清单里的路径“" + path->get<std::string>() + "”不在语音包内）"};
    }
    for (const auto& entry : *list) {
        auto path = entry.find("path");
        auto bytes = entry.find("bytes");
        if (path == entry.end() || !path->is_string() || bytes == entry.end()) continue;
        auto expected = integral(*bytes);
        if (!expected) continue;
        std::error_code error;
        auto size = fs::file_size(staging / path->get<std::string>(), error);
        std::int64_t actual = error ? -1 : static_cast<std::int64_t>(size);
        if (actual != *expected)
            return Error{2, "语音包不完整（" + path->get<std::string>() + " 应为 " + std::to_string(*expected)
                                + " 字节，实际 " + std::to_string(actual) + "）"};
    }
    return {};
}

}  // namespace

std::string_view VoicePack::rawName(State state)
{
    switch (state) {
    case State::idle: return "idle";
    case State::downloading: return "downloading";
    case State::installing: return "installing";
    case State::ready: return "ready";
    case State::error: return "error";
    }
    return "idle";
}

std::optional<VoicePack::State> VoicePack::stateNamed(std::string_view name)
{
    for (auto state : {State::idle, State::downloading, State::installing, State::ready, State::error})
        if (rawName(state) == name) return state;
    return std::nullopt;
}

VoicePack::VoicePack(fs::path modelsDir, UrlProvider urlProvider, OnUpdate onUpdate,
                     std::optional<std::string> lockFailure)
    : modelsDir_(std::move(modelsDir)),
      workDir_(workDirFor(modelsDir_)),
      stagingDir_(workDir_ / "models-staging"),
      resumeFile_(modelsDir_.parent_path() / "voicepack.resume"),
      archiveDir_(workDir_ / "voicepack-archive"),
      urlProvider_(std::move(urlProvider)),
      onUpdate_(std::move(onUpdate)),
      offLimits_(lockFailure ? offLimitsText(*lockFailure) : std::string()),
      state_(isInstalled(modelsDir_) ? State::ready : State::idle)
{
    dispatch::assertMainThread();
    if (!offLimits_.empty()) {
        refreshFromDisk();
        return;
    }
    removeLeftovers();
}

// What a crash or a kill left behind. Runs before any transfer or unpacking
// of this process can have begun. A partial file that the resume record
// names stays; which one that is only the download client knows, so with a
// record the rest waits for the next start.
void VoicePack::removeLeftovers() const
{
    (void)files::removeTree(stagingDir_);
    removeFilesIn(archiveDir_, [](const fs::path& file) { return isArchiveName(file.filename().string()); });
    if (files::readAll(resumeFile_).valueOr("").empty())
        removeFilesIn(workDir_, [](const fs::path& file) { return file.filename().string().starts_with(kPartialPrefix); });
}

VoicePack::VoicePack(std::shared_ptr<const PrefsStore> prefs, fs::path modelsDir, std::string builtInUrl,
                     OnUpdate onUpdate, std::optional<std::string> lockFailure)
    : VoicePack(
          std::move(modelsDir),
          [prefs = std::move(prefs), builtInUrl = std::move(builtInUrl)] {
              std::string chosen = text::trimWhitespaceAndNewlines(prefs->raw("voice_pack_url"));
              return chosen.empty() ? builtInUrl : chosen;
          },
          std::move(onUpdate), std::move(lockFailure))
{
}

VoicePack::~VoicePack() = default;

// A folder that exists on the working folder's volume, before the working
// folder itself is made.
const fs::path& VoicePack::workVolume() const
{
    return workDir_.parent_path() == modelsDir_ ? modelsDir_ : workDir_;
}

Json VoicePack::mirror() const
{
    return {{"state", rawName(state_)}, {"got", got_}, {"total", total_}, {"err", errText_}};
}

// --- the transfer ------------------------------------------------------------

void VoicePack::start(bool partMissing)
{
    dispatch::assertMainThread();
    const bool inPlace = state_ == State::ready && !partMissing && isInstalled(modelsDir_);
    if (state_ != State::idle && state_ != State::error && (state_ != State::ready || inPlace)) return;
    if (!offLimits_.empty()) {
        setState(State::error, offLimits_);
        return;
    }

    const std::string address = urlProvider_();
    auto url = system::parseURL(address);
    if (!url || url->scheme.empty() || !url->scheme.starts_with("http")) {
        task_.reset();
        setState(State::error, "语音包地址无效：" + address);
        return;
    }
    if (auto capacity = files::availableCapacity(workVolume()); capacity.ok()) {
        auto available = static_cast<std::int64_t>(std::min<std::uint64_t>(capacity.value(), INT64_MAX));
        if (available > 0 && available < spaceNeeded) {
            task_.reset();
            setState(State::error, "磁盘空间不足（还差约 " + human(spaceNeeded - available) + "），清理后再试");
            return;
        }
    }

    ++generation_;
    got_ = 0;
    total_ = expectedArchiveSize;
    errText_.clear();
    startedURL_ = address;
    setState(State::downloading, "");

    std::string resumeData = files::readAll(resumeFile_).valueOr("");
    // A record of another address (a new version names a new pack) would
    // continue the old pack and install it: this start begins afresh.
    if (auto recorded = DownloadSession::resumeDataURL(resumeData); recorded && *recorded != address) {
        std::error_code ignored;
        fs::remove(resumeFile_, ignored);
        resumeData.clear();
    }
    usedResume_ = !resumeData.empty();
    // A crash or a dropped resume may have left partial files behind.
    session().removeLeftovers(resumeData);
    task_ = usedResume_ ? session().downloadTask(resumeData) : session().downloadTask(requestFor(address));
    // The cancelled transfer before it may still be reporting: this one waits for its end.
    if (transferGeneration_) resumePending_ = true;
    else resumeTask();
}

void VoicePack::resumeTask()
{
    transferGeneration_ = generation_;
    task_->resume();
}

void VoicePack::cancel()
{
    dispatch::assertMainThread();
    if (state_ != State::downloading && state_ != State::installing) return;
    ++generation_;
    if (task_) task_->cancel();
    task_.reset();
    resumePending_ = false;
    if (unpacking_) unpacking_->cancel();
    unpacking_.reset();
    std::error_code ignored;
    fs::remove(resumeFile_, ignored);
    if (unpackings_ == 0) (void)files::removeTree(stagingDir_);
    got_ = 0;
    total_ = expectedArchiveSize;
    setState(State::idle, "");
}

void VoicePack::stopForQuit()
{
    dispatch::assertMainThread();
    if (state_ != State::downloading || !task_ || !isCurrentTransfer()) return;
    // The transfer's end is on the client's queue and takes a moment; the
    // application waits no longer than this for it.
    const std::string resumeData = task_->cancelProducingResumeData(std::chrono::seconds(2));
    ++generation_;  // whatever the stopped transfer still reports is dropped
    task_.reset();
    if (!resumeData.empty()) (void)files::replaceAtomically(resumeFile_, resumeData);
}

void VoicePack::refreshFromDisk()
{
    dispatch::assertMainThread();
    if (state_ == State::downloading || state_ == State::installing) return;
    if (isInstalled(modelsDir_)) {
        state_ = State::ready;
    } else if (!offLimits_.empty()) {
        state_ = State::error;
        errText_ = offLimits_;
    } else {
        state_ = State::idle;
    }
}

void VoicePack::didWriteData(std::int64_t written, std::int64_t expected)
{
    if (!isCurrentTransfer()) return;
    got_ = written;
    if (expected > 0) total_ = expected;
    double now = wallClockSeconds();
    if (now - lastEmit_ < progressInterval && got_ < total_) return;
    lastEmit_ = now;
    report(State::downloading, got_, total_, "");
}

void VoicePack::didFinish(int status, Result<fs::path> moved)
{
    if (!isCurrentTransfer()) {
        std::error_code ignored;
        if (moved.ok()) fs::remove(moved.value(), ignored);
        return;
    }
    if (status != 200) {
        fail("语音包下载失败：服务器返回 " + std::to_string(status));
        return;
    }
    if (!moved.ok()) {
        fail("下载完成但临时文件丢失，请重试");
        return;
    }
    installZip(moved.value());
}

void VoicePack::didComplete(const std::optional<DownloadFailure>& failure)
{
    const bool current = isCurrentTransfer();
    transferGeneration_.reset();
    if (resumePending_) {
        resumePending_ = false;
        resumeTask();
    }
    if (!current || !failure || isUrlError(failure->error, UrlError::cancelled)) return;
    if (isUrlError(failure->error, UrlError::cannotWriteToFile)) {
        fail("磁盘空间不足，下载已停止（语音包需要约 " + human(std::max(spaceNeeded, total_ * 4 / 3)) + " 空闲空间），清理后再试",
             failure->resumeData);
        return;
    }
    if (isUrlError(failure->error, UrlError::dataLengthExceedsMaximum)) {
        fail("语音包下载失败：文件超过 " + human(maxArchiveBytes) + "，不是有效的语音包", failure->resumeData);
        return;
    }
    // Resume data with the failure means nothing refused what was saved: no
    // answer came (no network, a reset, a time-out), or the host sent part of
    // the rest before the connection broke. The saved part stays, longer by
    // what arrived, and the next start continues from it.
    if (usedResume_ && startedURL_ && failure->resumeData.empty()) {
        // Saved resume data that the host refused, or that no longer works:
        // once more from the first byte.
        usedResume_ = false;
        std::error_code ignored;
        fs::remove(resumeFile_, ignored);
        got_ = 0;
        setState(State::downloading, "");
        task_ = session().downloadTask(requestFor(*startedURL_));
        resumeTask();
        return;
    }
    fail("下载失败：" + failure->error.message, failure->resumeData);
}

void VoicePack::fail(const std::string& message, const std::string& resumeData)
{
    if (!resumeData.empty()) (void)files::replaceAtomically(resumeFile_, resumeData);
    got_ = 0;
    task_.reset();
    setState(State::error, message);
}

HttpRequest VoicePack::requestFor(const std::string& url) const
{
    return {.url = url, .headers = {{"User-Agent", userAgent}}, .timeout = std::chrono::seconds(60)};
}

DownloadSession& VoicePack::session()
{
    if (session_) return *session_;
    // Calls arrive on the client's queue; each hops to the main queue in turn.
    auto onMain = [weak = weak_from_this()](auto action) {
        dispatch::mainAsync([weak, action = std::move(action)] {
            if (auto self = weak.lock()) action(*self);
        });
    };
    DownloadDelegate delegate{
        .didWriteData =
            [onMain](std::int64_t written, std::int64_t expected) {
                onMain([written, expected](VoicePack& self) { self.didWriteData(written, expected); });
            },
        .didFinishDownloading =
            [onMain, folder = archiveDir_](int status, const fs::path& file) {
                // The client deletes the file when this returns: move it first,
                // into a folder of the same volume, so the move is a rename.
                Result<fs::path> moved = Error{};
                if (status == 200) {
                    auto made = files::ensureFolder(folder);
                    moved = made ? files::movePrivately(file, folder, kArchivePrefix + uuid::randomString() + ".zip")
                                 : Result<fs::path>(made.error());
                }
                onMain([status, moved = std::move(moved)](VoicePack& self) { self.didFinish(status, moved); });
            },
        .didComplete =
            [onMain](const std::optional<DownloadFailure>& failure) {
                onMain([failure](VoicePack& self) { self.didComplete(failure); });
            },
    };
    session_ = std::make_unique<DownloadSession>(
        DownloadSessionConfig{
            .headers = {{"User-Agent", userAgent}},
            .requestTimeout = std::chrono::seconds(60),
            .resourceTimeout = std::chrono::seconds(3600),
            .partialFolder = workDir_,
            .partialPrefix = kPartialPrefix,
            .maxBodyBytes = maxArchiveBytes,
            .keepFreeBytes = keepFreeBytes,
        },
        std::move(delegate));
    return *session_;
}

// --- reports -----------------------------------------------------------------

void VoicePack::setState(State state, const std::string& err)
{
    dispatch::assertMainThread();
    state_ = state;
    errText_ = err;
    report(state, got_, total_, err);
}

void VoicePack::report(State state, std::int64_t got, std::int64_t total, const std::string& err)
{
    dispatch::mainAsync([weak = weak_from_this(), state, got, total, err] {
        auto self = weak.lock();
        if (self && self->onUpdate_) self->onUpdate_(state, got, total, err);
    });
}

std::string VoicePack::human(std::int64_t bytes)
{
    double megabytes = static_cast<double>(bytes) / 1024 / 1024;
    char text[64];
    if (megabytes >= 1024) std::snprintf(text, sizeof text, "%.1fGB", megabytes / 1024);
    else std::snprintf(text, sizeof text, "%.0fMB", megabytes);
    return text;
}

// --- the installer -----------------------------------------------------------

void VoicePack::installZip(const fs::path& archive)
{
    dispatch::assertMainThread();
    setState(State::installing, "");
    ++unpackings_;
    unpacking_ = std::make_shared<Cancellation>();
    unpackingQueue().async([weak = weak_from_this(), archive, cancellation = unpacking_, generation = generation_] {
        auto self = weak.lock();
        if (!self) return;
        Result<void> outcome = self->unpack(archive, cancellation);
        (void)files::removeTree(self->stagingDir_);
        std::error_code ignored;
        if (outcome.ok()) fs::remove(self->resumeFile_, ignored);
        fs::remove(archive, ignored);
        dispatch::mainAsync([self, generation, outcome] { self->unpacked(generation, outcome); });
    });
}

// The free space unpacking `archive` takes: what its entries declare, with a
// margin for what the file system needs besides the bytes. Refuses at once,
// before anything is written, an archive that says it unpacks to an absurd
// size or to more than the models folder's volume has free.
Result<std::int64_t> VoicePack::spaceToUnpack(const fs::path& archive) const
{
    auto declared = archive::declaredContents(archive);
    if (!declared) return Error{declared.error().code, "解压失败：" + declared.error().message};
    const std::int64_t bytes = declared.value().bytes;
    if (bytes > maxUnpackedBytes)
        return Error{ENOSPC, "语音包大小异常（解压后约 " + human(bytes) + "），已停止安装"};
    const std::int64_t needed = bytes + bytes / 16 + (std::int64_t{1} << 20);
    auto capacity = files::availableCapacity(workVolume());
    if (capacity && static_cast<std::uint64_t>(needed) > capacity.value())
        return Error{ENOSPC, "磁盘空间不足：安装语音包需要约 " + human(needed) + "，还差约 "
                                 + human(needed - static_cast<std::int64_t>(capacity.value())) + "，清理后再试"};
    return needed;
}

// On the unpacking queue: reads only the fixed paths and the archive.
Result<void> VoicePack::unpack(const fs::path& archive, const std::shared_ptr<const Cancellation>& cancellation) const
{
    auto needed = spaceToUnpack(archive);
    if (!needed) return needed.error();
    if (auto removed = files::removeTree(stagingDir_); !removed)
        return fileError(std::error_code(removed.error().code, std::generic_category()), "删除", stagingDir_);
    std::error_code error;
    fs::create_directories(stagingDir_, error);
    if (error) return fileError(error, "创建", stagingDir_);

    auto unpacked = archive::unpackZip(archive, stagingDir_, {.cancellation = cancellation, .maxRatio = maxCompressionRatio});
    if (!unpacked) {
        const int code = unpacked.error().code;
        if (code == ECANCELED) return unpacked.error();
        if (code == ENOSPC || code == EDQUOT)
            return Error{code, "磁盘已满，语音包没有装好（解压需要约 " + human(needed.value()) + " 空闲空间），清理后再试"};
        return Error{code, "解压失败：" + unpacked.error().message};
    }
    // Before anything moves: a pack that fails the check leaves the models folder as it was.
    if (auto checked = checkManifest(stagingDir_); !checked.ok()) return checked;
    if (!isInstalled(stagingDir_)) return Error{kNoModel, kNoModelText};
    if (cancellation->isCancelled()) return Error{ECANCELED, ""};

    fs::create_directories(modelsDir_, error);
    if (error) return fileError(error, "创建", modelsDir_);
    auto children = childrenOf(stagingDir_);
    if (!children.ok()) return children.error();
    for (const auto& child : children.value()) {
        if (child.filename() == "manifest.json") continue;
        const fs::path target = modelsDir_ / child.filename();
        Result<void> placed = isFolder(child) ? mergeDir(child, target) : replaceWith(child, target);
        if (!placed.ok()) return placed;
    }
    if (!isInstalled(modelsDir_)) return Error{kNoModel, kNoModelText};
    return {};
}

// The end of an unpacking. One that a cancel or a newer start has overtaken
// changes nothing and reports nothing.
void VoicePack::unpacked(std::uint64_t generation, const Result<void>& outcome)
{
    dispatch::assertMainThread();
    --unpackings_;
    if (generation != generation_) return;
    unpacking_.reset();
    task_.reset();
    if (outcome.ok()) {
        got_ = total_;
        setState(State::ready, "");
    } else {
        setState(State::error, outcome.error().message);
    }
}

Result<void> VoicePack::mergeDir(const fs::path& from, const fs::path& to)
{
    std::error_code error;
    // A link in the models folder is replaced by a real folder, never followed out of it.
    if (fs::is_symlink(fs::symlink_status(to, error))) {
        fs::remove(to, error);
        if (error) return fileError(error, "删除", to);
    }
    if (!fs::create_directories(to, error) && !error && !fs::is_directory(to, error))
        error = std::make_error_code(std::errc::file_exists);
    if (error) return fileError(error, "创建文件夹", to);
    auto children = childrenOf(from);
    if (!children.ok()) return children.error();
    for (const auto& child : children.value()) {
        const fs::path target = to / child.filename();
        Result<void> placed = isFolder(child) ? mergeDir(child, target) : replaceWith(child, target);
        if (!placed.ok()) return placed;
    }
    return {};
}

bool VoicePack::isInstalled(const fs::path& modelsDir)
{
    return model_files::holdsRecognitionModel(modelsDir);
}

}  // namespace pellora
