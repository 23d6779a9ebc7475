#pragma once
// Handing a file to another program of the user's choice.

#include <filesystem>
#include <string>

namespace pellora {

class Window;

// Shows the desktop's application chooser for `contentType`, attached to
// `window`, and returns at once; the application the user picks opens `file`.
// Whether the user picks one is not reported. Main thread.
void shareFile(Window& window, const std::filesystem::path& file, const std::string& contentType);

}  // namespace pellora
