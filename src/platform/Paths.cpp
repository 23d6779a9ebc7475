/*
 * Works out the application's folders and its version from the environment, the running
 * executable's location and GLib's user folders. The resource and library folders both start from
 * the executable's prefix, and an empty path passes through them as the sign of failure. No folder
 * is created here.
 */
#include "platform/Paths.h"

#include <glib.h>

#include <cstdlib>
#include <system_error>

#ifndef PELLORA_VERSION
#define PELLORA_VERSION ""
#endif

namespace pellora::paths {

namespace fs = std::filesystem;

namespace {

// The prefix the running executable was installed to (or the build tree).
fs::path executablePrefix()
{
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    // The first step drops the file name, the second its folder: /opt/p/bin/app gives /opt/p.
    return executable.parent_path().parent_path();
}

}  // namespace

fs::path expectedResourceDir()
{
    fs::path folder;
    // A variable that is set but empty counts as unset.
    if (const char* override = std::getenv("PELLORA_RESOURCES"); override && *override) {
        folder = override;
    } else {
        fs::path prefix = executablePrefix();
        if (prefix.empty()) return {};
        folder = prefix / "share" / "pellora";
    }
    std::error_code error;
    // Normalizing works on the text alone, so "a/../b" becomes "b" without a look at the disk.
    return fs::absolute(folder, error).lexically_normal();
}

std::optional<fs::path> resourceDir()
{
    fs::path folder = expectedResourceDir();
    std::error_code error;
    if (folder.empty() || !fs::is_directory(folder, error)) return std::nullopt;
    return folder;
}

fs::path privateLibDir()
{
    fs::path prefix = executablePrefix();
    return prefix.empty() ? prefix : prefix / "lib" / "pellora";
}

fs::path appSupportDir()
{
    return fs::path(g_get_user_data_dir()) / "Pellora";
}

fs::path configDir()
{
    return fs::path(g_get_user_config_dir()) / "Pellora";
}

std::string appVersion()
{
    return PELLORA_VERSION;
}

}  // namespace pellora::paths
