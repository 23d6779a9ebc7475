#pragma once
// One running instance per data folder: exclusive locks (flock) on a file
// there and on the folder itself, held for the life of the process. The
// kernel lets go of them when the process ends, by a crash or a kill too, so
// they never outlive their holder. A start that cannot take them can ask the
// holder to show its window instead.

#include "platform/Result.h"

#include <csignal>
#include <filesystem>

namespace pellora {

class InstanceLock {
public:
    // What a later start sends the holder to have it shown; the application
    // hears it as a reopen (platform/Application.h). Not SIGUSR1: the web
    // view's script engine takes that one for its own threads.
    static constexpr int showSignal = SIGUSR2;

    // Takes the locks on `file`, creating it (and its folder) when missing,
    // and on its folder, and writes this process's id into the file. Fails
    // with EWOULDBLOCK while another process holds either, else, when neither
    // can be taken, with the errno value of the failing call; one of them is
    // enough.
    static Result<InstanceLock> acquire(const std::filesystem::path& file);

    // Sends `showSignal` to the process that wrote its id into `file`, when
    // that process runs this very program (a stale or foreign id is never
    // signalled). False when there is no such process to ask.
    static bool askHolderToShow(const std::filesystem::path& file);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    ~InstanceLock();  // lets go of the lock

private:
    InstanceLock(int fileFd, int folderFd) : fileFd_(fileFd), folderFd_(folderFd) {}
    void release();
    int fileFd_ = -1;
    int folderFd_ = -1;
};

}  // namespace pellora
