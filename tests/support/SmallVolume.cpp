/*
 * Reruns a named test in a child process where given folders are small tmpfs mounts, and tells the
 * test which folders those are. The parent passes the list in an environment variable; in the
 * child smallVolumes() reads it back, so the same test takes its other branch there.
 */
#include "support/SmallVolume.h"
#include "support/TestInChild.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace pellora::test {

namespace fs = std::filesystem;

namespace {
constexpr const char* kVolumeVariable = "PELLORA_TEST_SMALL_VOLUME";
}

std::vector<fs::path> smallVolumes()
{
    const char* folders = std::getenv(kVolumeVariable);
    if (!folders || !*folders) return {};
    std::vector<fs::path> volumes;
    std::istringstream list(folders);
    // The colon separates folders, so a path can't contain one.
    for (std::string folder; std::getline(list, folder, ':');)
        if (!folder.empty()) volumes.emplace_back(folder);
    return volumes;
}

std::optional<fs::path> smallVolume()
{
    auto volumes = smallVolumes();
    if (volumes.empty()) return std::nullopt;
    return volumes.front();
}

void expectPassesOnSmallVolume(const std::string& name, const fs::path& folder, std::size_t bytes)
{
    expectPassesOnSmallVolumes(name, {folder}, bytes);
}

void expectPassesOnSmallVolumes(const std::string& name, const std::vector<fs::path>& folders, std::size_t bytes)
{
    // GTEST_SKIP returns from this function only; the caller's own code after the call still runs.
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    std::string mounts, list;
    for (const auto& folder : folders) {
        fs::create_directories(folder);
        // The trailing && chains each mount to the next and finally to exec, so a failed mount
        // keeps the test from running on an ordinary folder.
        mounts += "mount -t tmpfs -o size=" + std::to_string(bytes) + " pellora-test '" + folder.string() + "' && ";
        list += (list.empty() ? "" : ":") + folder.string();
    }
    // The volumes are mounted inside the new namespace only, then the test runs there.
    const std::string failure = failureInChild(
        name, {std::string(kVolumeVariable) + "=" + list},
        {"unshare", "--mount", "--propagation", "private", "sh", "-c", mounts + "exec \"$@\"", "sh"});
    EXPECT_EQ(failure, "") << "the test on the small volume failed; its output is above";
}

}  // namespace pellora::test
