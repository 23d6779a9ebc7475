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

// Encodes `text` for a query value the way the desktop's URL-query character
// set does: what RFC 3986 allows in a query (letters, digits, - . _ ~,
// ! $ & ' ( ) * + , ; =, : @ / ?) stays, every other byte becomes %XX.
std::string queryEncoded(std::string_view text);

// Decodes standard base64 ("+" and "/", padded with "=" to a multiple of four)
// strictly: any other character, white space included, gives none.
std::optional<std::string> base64Decoded(std::string_view text);

}  // namespace pellora::url
