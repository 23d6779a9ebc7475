#include "support/DiagnosticLog.h"

#include "platform/Paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace pellora::diagnostic_log {

namespace {

std::string timeStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[32] = {};
    if (!localtime_r(&now, &local) || std::strftime(text, sizeof text, "%m-%d %H:%M:%S", &local) == 0) return {};
    return text;
}

// Opens `file` for appending, creating it (and, once, its folders).
int openForAppend(const std::filesystem::path& file)
{
    constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
    int fd = ::open(file.c_str(), flags, 0600);
    if (fd < 0 && errno == ENOENT) {
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
        fd = ::open(file.c_str(), flags, 0600);
    }
    return fd;
}

}  // namespace

void append(const std::filesystem::path& file, std::string_view text) noexcept
{
    try {
        std::string line = timeStamp();
        line.reserve(line.size() + text.size() + 3);
        line += "  ";
        line += text;
        line += '\n';

        // Another writer may delete the file between our open and our lock;
        // the deleted file then has no links and we open the path again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int fd = openForAppend(file);
            if (fd < 0) return;
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
            struct stat status {};
            const bool known = ::fstat(fd, &status) == 0;
            if (known && status.st_nlink == 0) {
                ::close(fd);
                continue;
            }
            if (known && static_cast<std::uintmax_t>(status.st_size) > kSizeLimit && ::unlink(file.c_str()) == 0) {
                ::close(fd);  // releases the lock; writers waiting on it open the path again
                continue;
            }
            [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
            ::close(fd);
            return;
        }
    } catch (...) {
        // Out of memory while building the line: the line is lost.
    }
}

void appendStt(std::string_view text) noexcept
{
    try {
        append(paths::appSupportDir() / "stt_log.txt", text);
    } catch (...) {
    }
}

void appendTts(std::string_view text) noexcept
{
    try {
        append(paths::appSupportDir() / "tts_log.txt", text);
    } catch (...) {
    }
}

}  // namespace pellora::diagnostic_log
