#pragma once
// Percent-encoding as URLs use it.

#include <optional>
#include <string>
#include <string_view>

namespace pellora::url {

// Decodes %XX escapes. None for a malformed escape, or when the decoded bytes
// are not UTF-8 text.
std::optional<std::string> percentDecoded(std::string_view text);

// Encodes `text` for a query value the way the desktop's URL-query character
// set does: what RFC 3986 allows in a query (letters, digits, - . _ ~,
// ! $ & ' ( ) * + , ; =, : @ / ?) stays, every other byte becomes %XX.
std::string queryEncoded(std::string_view text);

// Decodes standard base64 ("+" and "/", padded with "=" to a multiple of four)
// strictly: any other character, white space included, gives none.
std::optional<std::string> base64Decoded(std::string_view text);

}  // namespace pellora::url
