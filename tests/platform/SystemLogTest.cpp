/*
 * Checks what systemLog writes to stderr by pointing that descriptor at a file, logging two
 * messages and reading the file back, once per locale. Descriptor and locale belong to the whole
 * process, so both are put back for the tests that follow.
 */
#include "platform/SystemLog.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>

using pellora::test::readFile;

// With stderr not connected to the journal the line goes there, as UTF-8
// whatever the locale's character set (the journal gets UTF-8 too).
TEST(SystemLog, LineReachesStderrAsUtf8WhenThereIsNoJournal)
{
    // Copied into a string, since a later setlocale call may overwrite the buffer returned here.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    for (const char* locale : {"C.UTF-8", "C", "POSIX"}) {
        ASSERT_TRUE(std::setlocale(LC_ALL, locale)) << locale;
        pellora::test::TempDir dir;
        const auto captured = dir / "stderr.txt";
        // Empties the buffer first, so earlier output does not land in the captured file.
        std::fflush(stderr);
        const int saved = ::dup(STDERR_FILENO);
        const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        pellora::systemLog("PelloraMac: 未处理的桥方法 nope");
        pellora::systemLog("");
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(fd);
        ::close(saved);
        const std::string text = readFile(captured);
        EXPECT_NE(text.find("PelloraMac: 未处理的桥方法 nope\n"), std::string::npos) << locale << "\n" << text;
        EXPECT_TRUE(text.starts_with("Pellora-Message: ")) << locale << "\n" << text;  // domain and level
        // Two calls, two newlines: the empty message still gets a line of its own.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << locale << "\n" << text;
    }
    std::setlocale(LC_ALL, before.c_str());
}
