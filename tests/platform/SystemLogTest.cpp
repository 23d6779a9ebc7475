#include "platform/SystemLog.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>

using pellora::test::readFile;

// With stderr not connected to the journal, GLib's writer prints the line
// there, converted to the locale's character set (the journal gets UTF-8).
TEST(SystemLog, LineReachesStderrWhenThereIsNoJournal)
{
    ASSERT_TRUE(std::setlocale(LC_ALL, "C.UTF-8"));
    pellora::test::TempDir dir;
    const auto captured = dir / "stderr.txt";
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
    EXPECT_NE(text.find("PelloraMac: 未处理的桥方法 nope"), std::string::npos) << text;
    EXPECT_NE(text.find("Pellora-Message"), std::string::npos);  // domain and level
}
