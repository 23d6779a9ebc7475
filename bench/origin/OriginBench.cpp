// Serves a folder with LocalOriginServer until SIGINT or SIGTERM; prints
// "ready" once listening. Driven by run.sh.
#include "net/LocalOriginServer.h"
#include "platform/Dispatch.h"

#include <csignal>
#include <cstdio>

namespace {

// A signal handler may portably write only a few kinds of object, this type among them, so the
// handlers just set the flag and the main loop polls it.
volatile std::sig_atomic_t stopRequested = 0;

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    std::signal(SIGINT, [](int) { stopRequested = 1; });
    std::signal(SIGTERM, [](int) { stopRequested = 1; });

    using namespace pellora;
    dispatch::adoptMainThread();
    auto server = std::make_shared<LocalOriginServer>(argv[1]);
    int status = 0;
    server->onReady = [] {
        std::puts("ready");
        // Output to a pipe or file is block-buffered, so without the flush a waiting reader would
        // not see the line.
        std::fflush(stdout);
    };
    server->onFailure = [&](const LocalOriginServer::Failure& failure) {
        std::fprintf(stderr, "%s\n", failure.message.c_str());
        status = 1;
    };
    server->start();
    // Ends on a signal, leaving status 0, or on a failure, which sets it to 1.
    dispatch::runMainUntil([&] { return stopRequested || status; }, std::chrono::hours(24 * 365));
    return status;
}
