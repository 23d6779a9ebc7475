#pragma once
// Where the application finds its resources and keeps its files.

#include <filesystem>
#include <optional>
#include <string>

namespace pellora::paths {

// Where the folder holding `www`, "mock_key.txt" and `models` is looked for:
// $PELLORA_RESOURCES when set, else ../share/pellora beside the executable
// (installed and in the build tree alike), made absolute. Empty when the
// executable cannot be found.
std::filesystem::path expectedResourceDir();

// That folder; none when it does not exist.
std::optional<std::filesystem::path> resourceDir();

// Where the application's private programs and bundled libraries live:
// ../lib/pellora beside the executable (installed and in the build tree alike),
// so that a package puts nothing generic into the system's library folders.
// Empty when the executable cannot be found.
std::filesystem::path privateLibDir();

// $XDG_DATA_HOME/Pellora (default ~/.local/share/Pellora): logs, models and
// voice-pack downloads. Not created here.
std::filesystem::path appSupportDir();

// $XDG_CONFIG_HOME/Pellora (default ~/.config/Pellora): preferences.
std::filesystem::path configDir();

// The version the application was built as; empty when the build carries none.
std::string appVersion();

}  // namespace pellora::paths
