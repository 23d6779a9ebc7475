#pragma once
// One running instance per data folder: an exclusive lock (flock) on a file
// there, held for the life of the process. The kernel lets go of it when the
// process ends, by a crash or a kill too, so it never outlives its holder.
// A start that cannot take it can ask the holder to show its window instead.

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

    // Takes the lock on `file`, creating it (and its folder) when missing, and
    // writes this process's id into it. Fails with EWOULDBLOCK while another
    // process holds it, else with the errno value of the failing call.
    static Result<InstanceLock> acquire(const std::filesystem::path& file);

    // Sends `showSignal` to the process that wrote its id into `file`, when
    // that process runs this very program (a stale or foreign id is never
    // signalled). False when there is no such process to ask.
    static bool askHolderToShow(const std::filesystem::path& file);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    ~InstanceLock();  // lets go of the lock

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace pellora
