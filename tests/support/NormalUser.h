#pragma once
// Tests of what file modes forbid, as a normal user: root may write, move and
// delete whatever the modes say, so such a test run as root passes falsely.
// Run as root (as CI runs), the test runs once more in a child process of
// this program that gives up root for the unprivileged user 65534 before any
// test code runs, with its home and TMPDIR in a folder that user owns; run as
// anyone else, it runs where it is.
//
//   TEST(Suite, Name) {
//       if (rerunAsNormalUser()) return;
//       ...the test, as a normal user...
//   }

#include <filesystem>
#include <optional>

namespace pellora::test {

// As root: runs the calling test in the child, expects it to pass and gives
// true (the caller returns). Elsewhere: false, and the test goes on here.
bool rerunAsNormalUser();

// For the test program's entry. In the child: the folder to make the private
// home in. Elsewhere: nothing.
std::optional<std::filesystem::path> normalUserFolder();
// In the child, once its home is made: hands the home to the normal user and
// gives up root for good; ends the program when that fails.
void becomeNormalUser(const std::filesystem::path& home);

}  // namespace pellora::test
