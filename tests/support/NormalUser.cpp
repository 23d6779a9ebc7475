#include "support/NormalUser.h"
#include "support/TestInChild.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pellora::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderVariable = "PELLORA_TEST_NORMAL_USER";
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

// The first folder on the way to `folder` that other users may not pass.
// Looks no further than the folders above it.
std::optional<fs::path> closedOnTheWay(const fs::path& folder)
{
    for (fs::path step = folder.parent_path(); !step.empty() && step != step.root_path(); step = step.parent_path()) {
        struct stat info {};
        if (::stat(step.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH)) return step;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> normalUserFolder()
{
    const char* folder = std::getenv(kFolderVariable);
    if (!folder || !*folder || ::geteuid() != 0) return std::nullopt;
    return fs::path(folder);
}

void becomeNormalUser(const fs::path& home)
{
    std::error_code error;
    ::lchown(home.c_str(), kUser, kGroup);
    for (fs::recursive_directory_iterator it(home, error), end; !error && it != end; it.increment(error))
        ::lchown(it->path().c_str(), kUser, kGroup);
    if (error || ::setgroups(0, nullptr) != 0 || ::setgid(kGroup) != 0 || ::setuid(kUser) != 0 || ::setuid(0) == 0) {
        std::fprintf(stderr, "cannot become user %u for the test: %s\n", kUser, std::strerror(errno));
        std::exit(2);
    }
    // A change of user makes the process undumpable, which keeps the leak
    // checker from looking at its threads.
    ::prctl(PR_SET_DUMPABLE, 1);
}

bool rerunAsNormalUser()
{
    if (::geteuid() != 0) return false;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();

    // In the temporary folder, or, where that is a private one (a test's
    // own), in the nearest folder above it that the user can reach.
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    while (closedOnTheWay(base / "folder")) base = base.parent_path();
    std::string pattern = (base / "pellora-normal-user-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        ADD_FAILURE() << "cannot make a folder for the normal user in " << base << ": " << std::strerror(errno);
        return true;
    }
    const fs::path folder = pattern;
    if (::chown(folder.c_str(), kUser, kGroup) != 0) {
        ADD_FAILURE() << "cannot hand " << folder << " to user " << kUser << ": " << std::strerror(errno);
    } else if (auto failure = failureInChild(name, {std::string(kFolderVariable) + "=" + folder.string(),
                                                    "TMPDIR=" + folder.string()});
               !failure.empty()) {
        ADD_FAILURE() << "the test as user " << kUser << ": " << failure << "; its output is above";
    }
    fs::remove_all(folder, error);
    return true;
}

}  // namespace pellora::test
