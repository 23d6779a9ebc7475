#pragma once
// Full disks for tests: a test runs once more in a child process with a
// private mount namespace (unshare -m, as root) in which a folder is a fresh
// tmpfs of a few bytes. Nothing of it is seen outside the child, and the
// volume is gone when the child ends. The test runs inside the namespace
// rather than through /proc/<child>/root because that path is a link, which
// the archive extraction rightly refuses to write through.
//
//   TEST(Suite, Name) {
//       if (auto volume = smallVolume()) { ...the test on *volume...; return; }
//       TempDir dir;
//       expectPassesOnSmallVolume("Suite.Name", dir / "volume", 1 << 20);
//   }

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace pellora::test {

// In the child: the folder that is the small volume. Elsewhere: nothing.
std::optional<std::filesystem::path> smallVolume();

// Runs the test `name` of this program in the child with `folder` (created
// here) as a tmpfs of `bytes`, and expects it to pass. Skips the calling test
// when no mount namespace can be made.
void expectPassesOnSmallVolume(const std::string& name, const std::filesystem::path& folder, std::size_t bytes);

}  // namespace pellora::test
