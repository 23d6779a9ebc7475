#pragma once
// Downloads into files that can be resumed after a failure. The body is
// written, as it arrives, to a partial file of the session's own folder
// (readable by the owner only). A transfer that fails after the server named
// a validator (ETag or Last-Modified) leaves its partial file and yields
// resume data; a task made from that data asks only for the missing bytes,
// with Range and If-Range, and starts the file over from its first byte when
// the server sends the whole body instead. When the server says there is
// nothing left to send (416) the file is finished if it has the size the
// server names, and the task fails without resume data otherwise. A task made
// from resume data that fails before any answer came keeps its file and gives
// the same resume data back. A transfer that fails any other way, too large
// or out of disk space included, removes its partial file at once.
//
// Every delegate call runs on the session's own serial queue, in the order
// the transfer made them. Without a network a transfer fails at once; it does
// not wait for one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/HttpClient.h"

namespace pellora {

struct DownloadFailure {
    Error error;         // code −999 (UrlError::cancelled) after `cancel`
    std::string resumeData;  // empty when the transfer cannot be resumed
};

struct DownloadDelegate {
    // Bytes of the body in the file so far, and the size of the whole body
    // (−1 while unknown). At most one call each 50 ms, and one with the last
    // count before the transfer ends.
    std::function<void(std::int64_t written, std::int64_t expected)> didWriteData;
    // The transfer ended with a response. `status` is 200 for a whole body,
    // also one assembled from a partial file and a ranged answer, or a partial
    // file that a 416 says is whole already; any other
    // status comes with its body discarded and `file` empty. The file is
    // deleted when the call returns unless the delegate moved it away.
    std::function<void(int status, const std::filesystem::path& file)> didFinishDownloading;
    // The transfer's end: no failure after `didFinishDownloading`, else why it failed.
    std::function<void(const std::optional<DownloadFailure>& failure)> didComplete;
};

struct DownloadSessionConfig {
    HttpHeaders headers{};  // sent with every request, resumed ones included
    // Longest wait for the response head, and longest silence during the body.
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);
    // Longest time for a whole transfer.
    std::chrono::milliseconds resourceTimeout = std::chrono::hours(1);
    // Where partial files are kept: put it on the volume the finished files go to.
    std::filesystem::path partialFolder{};
    std::string partialPrefix = "download.partial-";
    // A body longer than this, or longer than its own Content-Length, stops there and fails with
    // UrlError::dataLengthExceedsMaximum; 0 sets no ceiling.
    std::int64_t maxBodyBytes = 0;
    // The transfer fails with UrlError::cannotWriteToFile before the partial folder's volume has
    // less than this free (checked as the body arrives, and against the declared length at the
    // start); a failed or short write of the partial file fails the same way. A free space that
    // cannot be read fails it with that failure's errno and text instead. 0: no check.
    std::int64_t keepFreeBytes = 0;
};

namespace download_internal {
struct State;
}

class DownloadTask {
public:
    // Starts the transfer; a second call does nothing.
    void resume();
    // Ends the transfer without resume data; its partial file is removed and
    // it completes with code −999. Any thread.
    void cancel();
    // Ends the transfer as `cancel` does, but keeps its partial file and gives
    // the resume data a broken connection would have given: for the moment
    // the application quits. Waits at most `wait` for the transfer to end;
    // empty when it cannot be resumed, never began, had already ended or did
    // not end in time. Not on the session's queue, which it waits for.
    std::string cancelProducingResumeData(std::chrono::milliseconds wait);

private:
    friend class DownloadSession;
    explicit DownloadTask(std::shared_ptr<download_internal::State> state) : state_(std::move(state)) {}
    std::shared_ptr<download_internal::State> state_;
};

class DownloadSession {
public:
    DownloadSession(DownloadSessionConfig config, DownloadDelegate delegate);
    ~DownloadSession();  // cancels the transfers still running
    DownloadSession(const DownloadSession&) = delete;
    DownloadSession& operator=(const DownloadSession&) = delete;

    std::shared_ptr<DownloadTask> downloadTask(HttpRequest request);
    // Resume data that does not name a usable partial file makes a task that
    // fails when resumed.
    std::shared_ptr<DownloadTask> downloadTask(std::string_view resumeData);

    // The address that a task made from `resumeData` would ask for the rest
    // of; none when the data is of no use.
    static std::optional<std::string> resumeDataURL(std::string_view resumeData);

    // Deletes partial files of this session's folder that neither a running
    // transfer nor `resumeData` uses: what a crash or a dropped resume left.
    void removeLeftovers(std::string_view resumeData);

    dispatch::Queue& queue() { return client_.completionQueue(); }

private:
    friend struct download_internal::State;
    const DownloadSessionConfig config_;
    const DownloadDelegate delegate_;
    std::mutex lock_;  // guards `inUse_`
    std::set<std::filesystem::path> inUse_;
    HttpClient client_;
};

}  // namespace pellora
