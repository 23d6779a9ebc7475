#include "platform/Paths.h"

#include <glib.h>

#include <cstdlib>
#include <system_error>

#ifndef PELLORA_VERSION
#define PELLORA_VERSION ""
#endif

namespace pellora::paths {

namespace fs = std::filesystem;

fs::path expectedResourceDir()
{
    std::error_code error;
    fs::path folder;
    if (const char* override = std::getenv("PELLORA_RESOURCES"); override && *override) {
        folder = override;
    } else {
        fs::path executable = fs::read_symlink("/proc/self/exe", error);
        if (error) return {};
        folder = executable.parent_path().parent_path() / "share" / "pellora";
    }
    return fs::absolute(folder, error).lexically_normal();
}

std::optional<fs::path> resourceDir()
{
    fs::path folder = expectedResourceDir();
    std::error_code error;
    if (folder.empty() || !fs::is_directory(folder, error)) return std::nullopt;
    return folder;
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
