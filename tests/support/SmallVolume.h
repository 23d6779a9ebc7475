#pragma once
// Full disks and separate volumes for tests: a test runs once more in a child
// process with a private mount namespace (unshare -m, as root) in which one
// folder or more is each a fresh tmpfs of a few bytes. Nothing of it is seen
// outside the child, and the volumes are gone when the child ends. The test
// runs inside the namespace rather than through /proc/<child>/root because
// that path is a link, which the archive extraction rightly refuses to write
// through.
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
#include <vector>

namespace pellora::test {

// In the child: the folder that is the small volume (the first, when there
// are more). Elsewhere: nothing.
std::optional<std::filesystem::path> smallVolume();
// In the child: every folder that is a volume of its own, in the order given.
// Elsewhere: none.
std::vector<std::filesystem::path> smallVolumes();

// Runs the test `name` of this program in the child with `folder` (created
// here) as a tmpfs of `bytes`, and expects it to pass. Skips the calling test
// when no mount namespace can be made.
void expectPassesOnSmallVolume(const std::string& name, const std::filesystem::path& folder, std::size_t bytes);
// The same with each of `folders` a tmpfs of its own.
void expectPassesOnSmallVolumes(const std::string& name, const std::vector<std::filesystem::path>& folders,
                                std::size_t bytes);

}  // namespace pellora::test
