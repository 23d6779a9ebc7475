#pragma once
// Running a helper program and waiting for its verdict, without a shell.

#include "platform/Result.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace pellora::subprocess {

struct RunParams {
    std::filesystem::path program;
    std::vector<std::string> arguments;  // after the program name
    // A program still running then is killed.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// Starts `program` with the process's environment, its standard input and
// output on /dev/null and its standard error shared, and waits for it. The
// value is the exit status, or 128 + the signal number when a signal ended it
// (a time-out ends it with SIGKILL). An error when it could not be started.
Result<int> run(const RunParams& params);

}  // namespace pellora::subprocess
