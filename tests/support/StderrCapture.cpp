/*
 * Points descriptor 2 at a file in a temporary folder and puts the saved descriptor back at the
 * end, so output that bypasses C++ streams is caught too.
 */
#include "support/StderrCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <stdexcept>

namespace pellora::test {

StderrCapture::StderrCapture() : file_(dir_ / "stderr.txt")
{
    std::setlocale(LC_ALL, "C.UTF-8");
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    // O_APPEND sends each write to the current end of the file.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (saved_ < 0 || fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) throw std::runtime_error("cannot capture stderr");
    ::close(fd);
}

StderrCapture::~StderrCapture()
{
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
}

std::string StderrCapture::text() const
{
    std::fflush(stderr);
    return readFile(file_);
}

std::size_t StderrCapture::count(std::string_view needle) const
{
    const std::string all = text();
    std::size_t found = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa". An empty needle counts as 0, since the
    // search would otherwise never advance.
    for (auto at = all.find(needle); !needle.empty() && at != std::string::npos; at = all.find(needle, at + needle.size()))
        ++found;
    return found;
}

}  // namespace pellora::test
