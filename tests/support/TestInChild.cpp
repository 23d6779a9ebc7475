/*
 * Starts this same program again with a filter for one test and turns the way it ended into a
 * message. The environment and the command line are first built as strings, then handed to the
 * spawn call as null-terminated pointer lists, and the caller is blocked until the child ends.
 */
#include "support/TestInChild.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

extern char** environ;

namespace pellora::test {

std::string failureInChild(const std::string& name, const std::vector<std::string>& variables,
                           const std::vector<std::string>& wrapper)
{
    // Names are compared together with their '=', so "HOME=/a" replaces "HOME=/b" but leaves
    // "HOMEPAGE=x" alone.
    auto replaced = [&](std::string_view entry) {
        for (const auto& variable : variables)
            if (entry.substr(0, entry.find('=') + 1) == std::string_view(variable).substr(0, variable.find('=') + 1))
                return true;
        return false;
    };
    std::vector<std::string> environment = variables;
    for (char** entry = environ; *entry; ++entry)
        if (!replaced(*entry)) environment.emplace_back(*entry);

    std::vector<std::string> arguments = wrapper;
    // Resolved here, because under a wrapper /proc/self/exe would name the wrapper's own program.
    arguments.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    arguments.push_back("--gtest_filter=" + name);
    arguments.push_back("--gtest_brief=1");

    // The lists point into the strings themselves, which must therefore stay unchanged until the
    // spawn.
    auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> list;
        for (auto& text : strings) list.push_back(text.data());
        list.push_back(nullptr);
        return list;
    };
    auto argv = pointers(arguments);
    auto envp = pointers(environment);
    std::fflush(nullptr);  // nothing of this process's buffered output comes after the child's
    pid_t child = -1;
    if (int failed = ::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()))
        return "cannot start " + arguments.front() + ": " + std::strerror(failed);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return std::string("cannot wait for the child: ") + std::strerror(errno);
    // An exit status has meaning only after a normal exit, so the signal is asked about first.
    if (WIFSIGNALED(status)) return "the child was ended by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "the child failed with status " + std::to_string(WEXITSTATUS(status));
    return {};
}

}  // namespace pellora::test
