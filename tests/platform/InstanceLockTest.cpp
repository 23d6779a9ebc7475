// The instance lock on real folders: whatever stands where its file goes,
// one holder at a time, and a read-only volume (a tmpfs in a private mount
// namespace) locked all the same.

#include "platform/InstanceLock.h"

#include "support/SmallVolume.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

namespace pellora::test {
namespace {

namespace fs = std::filesystem;

// A start takes it, a second start finds it held, and once the first lets go
// a third takes it.
void expectOneHolderAtATime(const fs::path& file)
{
    {
        auto first = InstanceLock::acquire(file);
        ASSERT_TRUE(first.ok()) << first.error().message;
        auto second = InstanceLock::acquire(file);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().code, EWOULDBLOCK) << second.error().message;
    }
    auto third = InstanceLock::acquire(file);
    EXPECT_TRUE(third.ok()) << third.error().message;
}

TEST(InstanceLockTest, OneHolderAtATimeWhateverStandsWhereTheFileGoes)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> place;
    } cases[] = {
        {"nothing", [](const fs::path&) {}},
        {"the file of an earlier start", [](const fs::path& file) { std::ofstream(file) << "12345\n"; }},
        {"a folder", [](const fs::path& file) { fs::create_directory(file); }},
        {"a link to nowhere", [&](const fs::path& file) { fs::create_symlink(dir / "nowhere", file); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / std::to_string(++n) / "Pellora";
        fs::create_directories(folder);
        c.place(folder / "instance.lock");
        expectOneHolderAtATime(folder / "instance.lock");
    }
}

// A running build that locks only the file, or one that could lock only the
// folder, holds it for every later start.
TEST(InstanceLockTest, EitherLockHeldElsewhereMeansItIsHeld)
{
    TempDir dir;
    const fs::path folder = dir / "Pellora";
    fs::create_directories(folder);
    const fs::path file = folder / "instance.lock";
    for (const fs::path& held : {file, folder}) {
        SCOPED_TRACE(held);
        const int fd = ::open(held.c_str(), held == file ? O_RDWR | O_CREAT | O_CLOEXEC : O_RDONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        auto lock = InstanceLock::acquire(file);
        ::close(fd);
        ASSERT_FALSE(lock.ok());
        EXPECT_EQ(lock.error().code, EWOULDBLOCK) << lock.error().message;
    }
}

// No folder to lock, no file in it: no lock, and why.
TEST(InstanceLockTest, WithoutAFolderThereIsNoLockAndItSaysWhy)
{
    TempDir dir;
    std::ofstream(dir / "Pellora") << "a file where the folder goes";
    auto lock = InstanceLock::acquire(dir / "Pellora" / "instance.lock");
    ASSERT_FALSE(lock.ok());
    EXPECT_NE(lock.error().code, EWOULDBLOCK);
    EXPECT_NE(lock.error().message.find((dir / "Pellora").string()), std::string::npos) << lock.error().message;
}

// A data folder on a volume mounted read-only: no lock file can be made there,
// the folder is locked instead.
TEST(InstanceLockTest, AReadOnlyVolumeIsLockedThroughItsFolder)
{
    if (auto volume = smallVolume()) {
        const fs::path folder = *volume / "Pellora";
        fs::create_directories(folder);
        ASSERT_EQ(::mount(nullptr, volume->c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
        expectOneHolderAtATime(folder / "instance.lock");
        EXPECT_FALSE(fs::exists(folder / "instance.lock"));
        return;
    }
    TempDir dir;
    expectPassesOnSmallVolume("InstanceLockTest.AReadOnlyVolumeIsLockedThroughItsFolder", dir / "volume", 1 << 20);
}

}  // namespace
}  // namespace pellora::test
