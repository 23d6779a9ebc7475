#include "support/SmallVolume.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace pellora::test {

namespace fs = std::filesystem;

namespace {
constexpr const char* kVolumeVariable = "PELLORA_TEST_SMALL_VOLUME";
}

std::optional<fs::path> smallVolume()
{
    const char* folder = std::getenv(kVolumeVariable);
    if (!folder || !*folder) return std::nullopt;
    return fs::path(folder);
}

void expectPassesOnSmallVolume(const std::string& name, const fs::path& folder, std::size_t bytes)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    fs::create_directories(folder);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // The tmpfs is mounted inside the new namespace only, then the test runs there.
    const std::string command = "unshare --mount --propagation private sh -c 'mount -t tmpfs -o size="
                                + std::to_string(bytes) + " pellora-test \"$0\" && exec \"$@\"' '" + folder.string()
                                + "' '" + self.string() + "' --gtest_filter='" + name + "' --gtest_brief=1";
    const std::string environment = std::string(kVolumeVariable) + "=" + folder.string();
    const int status = std::system(("env '" + environment + "' " + command).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test on the small volume failed; its output is above";
}

}  // namespace pellora::test
