#pragma once
// Percent-encoding as URLs use it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora::url {

// Decodes %XX escapes. None for a malformed escape, or when the decoded bytes
// are not UTF-8 text.
std::optional<std::string> percentDecoded(std::string_view text);

// The same, or `text` as it is when it does not decode.
std::string percentDecodedOrAsIs(std::string_view text);

// The "name=value" pieces of a query, in order, still encoded: split at "&"
// with empty pieces dropped, each cut at its first "=" (no "=": an empty value).
std::vector<std::pair<std::string_view, std::string_view>> queryPieces(std::string_view query);

}  // namespace pellora::url
