#pragma once
// An X server of the test's own (Xvfb), for a test that ends it under a
// running application. Its display number is the one the server picked and
// reported (-displayfd), never a guess that another server may take first.

#include <chrono>
#include <string>
#include <sys/types.h>

namespace pellora::test {

class PrivateXServer {
public:
    PrivateXServer();   // throws when no server reports its display in time
    ~PrivateXServer();  // ends it, if it still runs
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }
    // Ends the server, as a logout does, and waits for it to be gone.
    void end();

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace pellora::test
