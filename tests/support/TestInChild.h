#pragma once
// A test run again in a child process of its own program, for conditions the
// test process itself cannot take on and give back: a private mount
// namespace, another user.

#include <string>
#include <vector>

namespace pellora::test {

// Runs the test `name` ("Suite.Name") of this program in a child, with
// `variables` ("NAME=value", each replacing this process's value) in its
// environment, started through `wrapper` when one is given (a command that
// ends by running the program after its own arguments, such as unshare), and
// waits for it. Its output goes where this process's goes. Gives what went
// wrong, or the empty string when the test passed there.
std::string failureInChild(const std::string& name, const std::vector<std::string>& variables,
                           const std::vector<std::string>& wrapper = {});

}  // namespace pellora::test
