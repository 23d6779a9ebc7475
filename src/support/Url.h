#pragma once
// Percent-encoding as URLs use it.

#include <optional>
#include <string>
#include <string_view>

namespace pellora::url {

// Decodes %XX escapes. None for a malformed escape, or when the decoded bytes
// are not UTF-8 text.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace pellora::url
