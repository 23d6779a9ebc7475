#include "platform/DownloadSession.h"

#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>

namespace pellora {

namespace fs = std::filesystem;

namespace download_internal {

namespace {

// What resume data holds: enough to ask for the rest of the same entity.
struct ResumePoint {
    std::string url;
    std::string validator;  // ETag, else Last-Modified, as the server sent it
    fs::path partial;
    std::int64_t length = 0;
};

std::string encode(const ResumePoint& point)
{
    return nlohmann::json{{"url", point.url},
                          {"validator", point.validator},
                          {"partial", point.partial.string()},
                          {"length", point.length}}
        .dump();
}

std::optional<ResumePoint> decode(std::string_view data)
{
    auto json = nlohmann::json::parse(data, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = json.find(key);
        if (it == json.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto url = text("url"), validator = text("validator"), partial = text("partial");
    auto length = json.find("length");
    if (!url || !validator || validator->empty() || !partial || length == json.end() || !length->is_number_integer())
        return std::nullopt;
    ResumePoint point{*url, *validator, *partial, length->get<std::int64_t>()};
    if (point.length <= 0) return std::nullopt;
    return point;
}

// How often the free space is looked at while the body arrives: seldom
// enough to cost nothing beside the writes, often enough that other writers
// on the volume cannot eat the margin unseen.
constexpr std::int64_t kSpaceCheckInterval = 8 << 20;

// The delegate hears of progress at most this often: it usually hops to the
// main thread, and a call per received block would keep that busy for nothing.
constexpr auto kProgressInterval = std::chrono::milliseconds(50);

// The body is handed to the disk in windows of this size as it arrives, and
// no more than two windows wait in memory for it: hundreds of megabytes of
// unwritten pages would make every other writer on the volume (a log line,
// the web view's storage syncing) wait behind them.
constexpr off_t kWriteBehindWindow = 8 << 20;

Error fileError(int code, std::string_view what)
{
    return errnoError(code, what);
}

// "bytes <first>-<last>/<size>": the first byte's offset and the whole size (−1 for "*").
std::optional<std::pair<std::int64_t, std::int64_t>> contentRange(std::string_view value)
{
    if (!value.starts_with("bytes ")) return std::nullopt;
    value.remove_prefix(6);
    auto dash = value.find('-'), slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos) return std::nullopt;
    std::int64_t first = 0, size = -1;
    if (std::from_chars(value.data(), value.data() + dash, first).ec != std::errc{}) return std::nullopt;
    auto sizeText = value.substr(slash + 1);
    if (sizeText != "*" && std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size).ec != std::errc{})
        return std::nullopt;
    return std::pair{first, size};
}

// "bytes */<size>", the whole size a 416 names; none when it names none.
std::optional<std::int64_t> unsatisfiedRangeSize(std::string_view value)
{
    if (!value.starts_with("bytes */")) return std::nullopt;
    value.remove_prefix(8);
    std::int64_t size = -1;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), size);
    if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return size;
}

std::int64_t contentLength(const HttpResponse& response)
{
    std::int64_t length = -1;
    auto text = response.header("Content-Length");
    if (std::from_chars(text.data(), text.data() + text.size(), length).ec != std::errc{}) return -1;
    return length;
}

}  // namespace

struct State : std::enable_shared_from_this<State> {
    explicit State(DownloadSession& owner) : session(owner) {}
    ~State()
    {
        if (fd >= 0) ::close(fd);
    }

    DownloadSession& session;
    HttpRequest request;                 // the transfer's request, Range included when resuming
    std::optional<ResumePoint> from;     // set for a task made from resume data
    std::optional<Error> refusal;    // resume data that cannot be used
    std::shared_ptr<Cancellation> cancellation = std::make_shared<Cancellation>();
    std::atomic<bool> started{false};
    std::atomic<bool> keepForResume{false};  // a cancel that keeps the partial file

    // The transfer's end, for whoever waits for it.
    std::mutex endLock;
    std::condition_variable endSignal;
    bool ended = false;
    std::string endResumeData;

    // The network thread's while the transfer runs, the queue's once it ended.
    fs::path partial;
    int fd = -1;
    bool bodyKept = false;  // the response is the entity: its body goes to the file
    bool alreadyWhole = false;  // a 416 said the resumed file holds the whole entity: its body is ignored
    int status = 0;
    std::string validator;
    bool rangesAccepted = false;

    std::int64_t writableUnchecked = 0;  // bytes that may still be written before the free space is looked at again
    off_t handedToDisk = 0;              // the file up to here is being written back, or is on the disk
    std::chrono::steady_clock::time_point nextProgress{};

    std::atomic<std::int64_t> written{0};
    std::atomic<std::int64_t> expected{-1};
    std::atomic<bool> progressQueued{false};
    std::int64_t reported = -1;  // the queue's: the count of the last progress call

    const DownloadDelegate& delegate() const { return session.delegate_; }
    const DownloadSessionConfig& config() const { return session.config_; }

    void start();
    std::optional<Error> openPartial();
    std::optional<Error> onResponse(const HttpResponse& response);
    std::optional<Error> checkLength() const;
    std::optional<Error> makeRoomFor(std::int64_t bytes);
    std::optional<Error> onData(std::string_view bytes);
    void writeBehind();
    void queueProgress();
    void reportProgress();
    void finished(Result<HttpResponse> result);
    void release(bool keepPartial);
    void end(std::string resumeData);
};

std::optional<Error> State::openPartial()
{
    const auto& config = session.config_;
    if (from) {
        // Only a partial file of this session's own folder is ever reopened.
        if (from->partial.parent_path() != config.partialFolder
            || !from->partial.filename().string().starts_with(config.partialPrefix))
            return fileError(EINVAL, "续传数据无效");
        fd = ::open(from->partial.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0) return fileError(errno, "无法打开未下载完的文件");
        if (!S_ISREG(info.st_mode) || info.st_size < from->length) return fileError(EINVAL, "未下载完的文件已损坏");
        if (::ftruncate(fd, from->length) != 0) return fileError(errno, "无法打开未下载完的文件");
        partial = from->partial;
        written = from->length;
        handedToDisk = static_cast<off_t>(from->length);
        validator = from->validator;
    } else {
        if (auto made = files::ensureFolder(config.partialFolder); !made) return fileError(made.error().code, "无法创建下载文件");
        std::string name = (config.partialFolder / (config.partialPrefix + "XXXXXX")).string();
        fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
        if (fd < 0) return fileError(errno, "无法创建下载文件");
        partial = name;
    }
    std::lock_guard guard(session.lock_);
    session.inUse_.insert(partial);
    return std::nullopt;
}

void State::start()
{
    if (refusal) {
        session.queue().async([self = shared_from_this()] { self->finished(*self->refusal); });
        return;
    }
    if (auto error = openPartial()) {
        session.queue().async([self = shared_from_this(), error = *error] { self->finished(error); });
        return;
    }
    auto self = shared_from_this();
    HttpBodySink sink{
        .onResponse = [self](const HttpResponse& response) { return self->onResponse(response); },
        .onData = [self](std::string_view bytes) { return self->onData(bytes); },
    };
    session.client_.receive(request, std::move(sink), [self](Result<HttpResponse> result) {
        self->finished(std::move(result));
    });
}

std::optional<Error> State::onResponse(const HttpResponse& response)
{
    status = response.status;
    if (status == 206 && from) {
        auto range = contentRange(response.header("Content-Range"));
        if (!range || range->first != from->length) return fileError(EPROTO, "服务器续传的位置不符");
        auto length = contentLength(response);
        expected = range->second >= 0 ? range->second : length >= 0 ? from->length + length : -1;
        rangesAccepted = true;
        bodyKept = true;
    } else if (status == 200) {
        // The whole entity: a resumed file starts over from its first byte.
        if (::ftruncate(fd, 0) != 0) return fileError(errno, "写入下载文件失败");
        written = 0;
        handedToDisk = 0;
        expected = contentLength(response);
        validator = response.header("ETag");
        if (validator.empty()) validator = response.header("Last-Modified");
        rangesAccepted = response.header("Accept-Ranges") != "none";
        bodyKept = true;
    } else if (status == 416 && from) {
        // Nothing left after the file's end: either the file is the whole
        // entity (the connection broke after its last byte), or it does not
        // belong to what the server has and only a fresh transfer helps.
        auto size = unsatisfiedRangeSize(response.header("Content-Range"));
        if (size != from->length) return fileError(EPROTO, "服务器无法续传这个文件");
        expected = *size;
        rangesAccepted = true;
        bodyKept = true;
        alreadyWhole = true;
    }
    if (!bodyKept) return std::nullopt;
    if (auto tooLong = checkLength()) return tooLong;
    // What the server declared must fit before a byte of it is written.
    return makeRoomFor(std::max<std::int64_t>(expected - written, 0));
}

std::optional<Error> State::checkLength() const
{
    const std::int64_t ceiling = config().maxBodyBytes;
    if (ceiling > 0 && expected > ceiling) return urlError(UrlError::dataLengthExceedsMaximum);
    return std::nullopt;
}

// Makes sure `bytes` more can be written and still leave the volume its
// margin; looks at the free space only once in a while.
std::optional<Error> State::makeRoomFor(std::int64_t bytes)
{
    const std::int64_t margin = config().keepFreeBytes;
    if (margin <= 0 || bytes <= writableUnchecked) {
        writableUnchecked -= bytes;
        return std::nullopt;
    }
    // Not knowing the free space is no full disk: the failure is told as it is.
    auto free = files::availableCapacity(partial.parent_path());
    if (!free.ok()) return free.error();
    const auto room = static_cast<std::int64_t>(std::min<std::uint64_t>(free.value(), INT64_MAX)) - margin;
    if (room < bytes) return urlError(UrlError::cannotWriteToFile);
    writableUnchecked = std::min(room, bytes + kSpaceCheckInterval) - bytes;
    return std::nullopt;
}

std::optional<Error> State::onData(std::string_view bytes)
{
    if (!bodyKept || alreadyWhole) return std::nullopt;
    auto offset = static_cast<off_t>(written.load());
    const auto size = static_cast<std::int64_t>(bytes.size());
    // More than the server declared, or than any body may be: it stops here.
    const std::int64_t ceiling = config().maxBodyBytes;
    if ((expected >= 0 && offset + size > expected) || (ceiling > 0 && offset + size > ceiling))
        return urlError(UrlError::dataLengthExceedsMaximum);
    if (auto full = makeRoomFor(size)) return full;
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        // A full disk shows as a short write followed by ENOSPC; any failure
        // to put the bytes down counts as that.
        if (n <= 0) return urlError(UrlError::cannotWriteToFile);
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
        written = offset;
    }
    writeBehind();
    queueProgress();
    return std::nullopt;
}

// Starts the writing back of each full window, and waits for the one
// before it: the disk keeps up, or the transfer slows down to its pace.
void State::writeBehind()
{
    const off_t end = static_cast<off_t>(written.load());
    while (end - handedToDisk >= kWriteBehindWindow) {
        ::sync_file_range(fd, handedToDisk, kWriteBehindWindow, SYNC_FILE_RANGE_WRITE);
        if (handedToDisk >= kWriteBehindWindow)
            ::sync_file_range(fd, handedToDisk - kWriteBehindWindow, kWriteBehindWindow,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        handedToDisk += kWriteBehindWindow;
    }
}

void State::queueProgress()
{
    const auto now = std::chrono::steady_clock::now();
    if (now < nextProgress || progressQueued.exchange(true)) return;
    nextProgress = now + kProgressInterval;
    session.queue().async([self = shared_from_this()] {
        self->progressQueued = false;
        self->reportProgress();
    });
}

// On the queue: tells the delegate the count now, unless it has heard it.
void State::reportProgress()
{
    const std::int64_t now = written;
    if (now == reported) return;
    reported = now;
    if (delegate().didWriteData) delegate().didWriteData(now, expected);
}

void State::release(bool keepPartial)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (partial.empty()) return;
    std::error_code ignored;
    if (!keepPartial) fs::remove(partial, ignored);
    std::lock_guard guard(session.lock_);
    session.inUse_.erase(partial);
}

// On the session's queue, after every progress report of the transfer.
void State::finished(Result<HttpResponse> result)
{
    const auto& d = delegate();
    // The last count, which the interval between reports may have held back.
    if (bodyKept) reportProgress();
    if (result.ok()) {
        if (bodyKept) {
            // The finished file is read at once by whoever takes it: the page
            // cache serves it, nothing needs it on the disk yet.
            ::close(std::exchange(fd, -1));
            if (d.didFinishDownloading) d.didFinishDownloading(200, partial);
            release(false);
        } else {
            // The answer was no part of the entity: a partial file that resume
            // data still names stays for a later attempt.
            release(from.has_value());
            if (d.didFinishDownloading) d.didFinishDownloading(status, {});
        }
        end({});
        if (d.didComplete) d.didComplete(std::nullopt);
        return;
    }
    DownloadFailure failure{result.error(), {}};
    // Only a broken connection, or a cancel that asks for it, is worth
    // resuming: a body that is too large stays so, and a file that filled the
    // disk gives the space back.
    const bool worthResuming = (!isUrlError(failure.error, UrlError::cancelled) || keepForResume)
                               && !isUrlError(failure.error, UrlError::dataLengthExceedsMaximum)
                               && !isUrlError(failure.error, UrlError::cannotWriteToFile);
    bool resumable = worthResuming && bodyKept && !validator.empty() && rangesAccepted && written > 0;
    if (resumable) {
        failure.resumeData = encode({from ? from->url : request.url, validator, partial, written});
        if (::fsync(fd) != 0) failure.resumeData.clear();
    } else if (worthResuming && from && status == 0 && !partial.empty()) {
        // No answer, so nothing said the file cannot be continued (no network,
        // a reset, a quit while waiting): it stays as the data describes it.
        failure.resumeData = encode(*from);
    }
    release(!failure.resumeData.empty());
    end(failure.resumeData);
    if (d.didComplete) d.didComplete(failure);
}

void State::end(std::string resumeData)
{
    std::lock_guard guard(endLock);
    ended = true;
    endResumeData = std::move(resumeData);
    endSignal.notify_all();
}

}  // namespace download_internal

using download_internal::State;

void DownloadTask::resume()
{
    if (state_->started.exchange(true)) return;
    state_->start();
}

void DownloadTask::cancel()
{
    state_->cancellation->cancel();
}

std::string DownloadTask::cancelProducingResumeData(std::chrono::milliseconds wait)
{
    State& state = *state_;
    state.keepForResume = true;
    state.cancellation->cancel();
    if (!state.started) return {};
    std::unique_lock guard(state.endLock);
    if (!state.endSignal.wait_for(guard, wait, [&] { return state.ended; })) return {};
    return state.endResumeData;
}

DownloadSession::DownloadSession(DownloadSessionConfig config, DownloadDelegate delegate)
    : config_(std::move(config)),
      delegate_(std::move(delegate)),
      client_(HttpClientConfig{.headers = config_.headers,
                               .idleTimeout = config_.requestTimeout,
                               .transferLimit = config_.resourceTimeout})
{
}

DownloadSession::~DownloadSession() = default;

std::shared_ptr<DownloadTask> DownloadSession::downloadTask(HttpRequest request)
{
    auto state = std::make_shared<State>(*this);
    request.cancellation = state->cancellation;
    state->request = std::move(request);
    return std::shared_ptr<DownloadTask>(new DownloadTask(std::move(state)));
}

std::shared_ptr<DownloadTask> DownloadSession::downloadTask(std::string_view resumeData)
{
    auto state = std::make_shared<State>(*this);
    state->from = download_internal::decode(resumeData);
    if (!state->from) {
        state->refusal = download_internal::fileError(EINVAL, "续传数据无效");
        return std::shared_ptr<DownloadTask>(new DownloadTask(std::move(state)));
    }
    // Only the rest, and only if the entity is still the one the file began with.
    state->request = HttpRequest{
        .url = state->from->url,
        .headers = {{"Range", "bytes=" + std::to_string(state->from->length) + "-"},
                    {"If-Range", state->from->validator}},
        .timeout = config_.requestTimeout,
        .cancellation = state->cancellation,
    };
    return std::shared_ptr<DownloadTask>(new DownloadTask(std::move(state)));
}

std::optional<std::string> DownloadSession::resumeDataURL(std::string_view resumeData)
{
    auto point = download_internal::decode(resumeData);
    if (!point) return std::nullopt;
    return point->url;
}

void DownloadSession::removeLeftovers(std::string_view resumeData)
{
    auto point = download_internal::decode(resumeData);
    std::error_code error;
    std::lock_guard guard(lock_);
    for (fs::directory_iterator it(config_.partialFolder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& file = it->path();
        if (!file.filename().string().starts_with(config_.partialPrefix)) continue;
        if (inUse_.contains(file) || (point && point->partial == file)) continue;
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        std::error_code ignored;
        fs::remove(file, ignored);
    }
}

}  // namespace pellora
