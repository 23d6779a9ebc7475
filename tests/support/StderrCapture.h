#pragma once
// Collects what the process writes to its standard error while the object
// lives, the system log's lines among them. Switches the process to the
// C.UTF-8 locale so GLib writes Chinese text as it is.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/TempDir.h"

namespace pellora::test {

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far.
    std::string text() const;
    // How many times `needle` occurs in it.
    std::size_t count(std::string_view needle) const;

private:
    TempDir dir_;
    std::filesystem::path file_;
    int saved_ = -1;
};

}  // namespace pellora::test
