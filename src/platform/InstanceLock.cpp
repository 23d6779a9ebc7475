#include "platform/InstanceLock.h"

#include "platform/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

namespace pellora {

namespace fs = std::filesystem;

namespace {

// The program a process runs, as the kernel names it; a program file that was
// replaced since (an upgrade) still counts as itself.
std::string programOf(const std::string& process)
{
    std::error_code error;
    std::string program = fs::read_symlink("/proc/" + process + "/exe", error).string();
    if (error) return {};
    constexpr std::string_view replaced = " (deleted)";
    if (program.ends_with(replaced)) program.resize(program.size() - replaced.size());
    return program;
}

}  // namespace

Result<InstanceLock> InstanceLock::acquire(const fs::path& file)
{
    if (auto made = files::ensureFolder(file.parent_path()); !made) return made.error();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int code = errno;
        return errnoError(code, "无法打开 " + file.string());
    }
    InstanceLock lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
        return errnoError(code, "无法锁定 " + file.string());
    }
    // Who holds it, for a later start that wants this instance shown. Written
    // once the lock is taken: an id read while the lock is held is the
    // holder's, or in a race with its start its predecessor's, which fails
    // the program check. Without it a later start cannot show this one; the
    // lock holds all the same.
    const std::string id = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, id.data(), id.size(), 0);
    return lock;
}

bool InstanceLock::askHolderToShow(const fs::path& file)
{
    auto text = files::readAll(file);
    if (!text) return false;
    const std::string& contents = text.value();
    pid_t holder = 0;
    if (std::from_chars(contents.data(), contents.data() + contents.size(), holder).ec != std::errc{}) return false;
    if (holder <= 0 || holder == ::getpid()) return false;
    const std::string self = programOf("self");
    if (self.empty() || programOf(std::to_string(holder)) != self) return false;
    return ::kill(holder, showSignal) == 0;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock()
{
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace pellora
