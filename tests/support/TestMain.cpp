// The entry of every test binary. Before a test, GLib or WebKit can look at
// the home folder, the process gets a private one: HOME and the XDG folders
// point into a fresh folder under the build tree, removed when the tests end.
// Logs, preferences, WebKit's data and caches then never land in the home of
// whoever runs the tests, and no test sees what another left there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/NormalUser.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#ifndef PELLORA_TEST_HOMES
#error "PELLORA_TEST_HOMES names the folder that holds the tests' private homes"
#endif

namespace {

namespace fs = std::filesystem;

// Exits the process when the home cannot be made: a test run that silently
// fell back to the real home is what this is here to prevent.
fs::path makePrivateHome(const char* program, const fs::path& homes)
{
    std::error_code error;
    fs::create_directories(homes, error);
    std::string pattern = (homes / (fs::path(program).filename().string() + "-XXXXXX")).string();
    if (error || !::mkdtemp(pattern.data())) {
        std::perror(("cannot make a private home under " + homes.string()).c_str());
        std::exit(2);
    }
    const fs::path home = pattern;
    const std::pair<const char*, fs::path> variables[] = {
        {"HOME", home},
        {"XDG_CONFIG_HOME", home / ".config"},
        {"XDG_DATA_HOME", home / ".local/share"},
        {"XDG_STATE_HOME", home / ".local/state"},
        {"XDG_CACHE_HOME", home / ".cache"},
        {"XDG_RUNTIME_DIR", home / "run"},
    };
    for (const auto& [name, folder] : variables) {
        fs::create_directories(folder, error);
        ::setenv(name, folder.c_str(), 1);
    }
    ::chmod((home / "run").c_str(), 0700);  // what the runtime folder's users insist on
    return home;
}

}  // namespace

int main(int argc, char** argv)
{
    // A test re-run as a normal user has its home where that user may remove it.
    const auto normalUser = pellora::test::normalUserFolder();
    const fs::path home = makePrivateHome(argv[0], normalUser.value_or(PELLORA_TEST_HOMES));
    if (normalUser) pellora::test::becomeNormalUser(home);
    testing::InitGoogleMock(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return status;
}
