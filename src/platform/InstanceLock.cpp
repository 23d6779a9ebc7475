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

// `fd` (just opened, -1 when that failed) with an exclusive lock taken, or
// why not: EWOULDBLOCK while another process holds it.
Result<int> lockOpened(int fd, const fs::path& path)
{
    if (fd < 0) {
        const int code = errno;
        return errnoError(code, "无法打开 " + path.string());
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        return errnoError(code, "无法锁定 " + path.string());
    }
    return fd;
}

}  // namespace

Result<InstanceLock> InstanceLock::acquire(const fs::path& file)
{
    const fs::path folder = file.parent_path();
    if (auto made = files::ensureFolder(folder); !made)
        return errnoError(made.error().code, "无法创建 " + folder.string());
    // The file names the holder, and other builds lock it. The folder itself
    // can be locked by every process that can use it, whatever became of the
    // file: a folder in its place, a file left owned by root by a start with
    // sudo, a volume mounted read-only. Either one held elsewhere means
    // another instance runs; either one taken is a lock. Always the file
    // first: of starts that race, the one that loses it gives up before it
    // can keep the winner from the folder.
    auto onFile = lockOpened(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600), file);
    if (!onFile && onFile.error().code == EWOULDBLOCK) return onFile.error();
    InstanceLock lock(onFile.valueOr(-1), -1);
    auto onFolder = lockOpened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), folder);
    if (!onFolder && onFolder.error().code == EWOULDBLOCK) return onFolder.error();
    lock.folderFd_ = onFolder.valueOr(-1);
    if (!onFile && !onFolder) return onFile.error();
    // Who holds it, for a later start that wants this instance shown. Written
    // once the lock is taken: an id read while the lock is held is the
    // holder's, or in a race with its start its predecessor's, which fails
    // the program check. Without it a later start cannot show this one; the
    // lock holds all the same.
    if (onFile) {
        const std::string id = std::to_string(::getpid()) + "\n";
        if (::ftruncate(onFile.value(), 0) == 0) (void)!::pwrite(onFile.value(), id.data(), id.size(), 0);
    }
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

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fileFd_(std::exchange(other.fileFd_, -1)), folderFd_(std::exchange(other.folderFd_, -1))
{
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        release();
        fileFd_ = std::exchange(other.fileFd_, -1);
        folderFd_ = std::exchange(other.folderFd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock()
{
    release();
}

void InstanceLock::release()
{
    for (int* fd : {&fileFd_, &folderFd_})
        if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

}  // namespace pellora
