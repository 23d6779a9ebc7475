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

// Encodes `text` for one value of a query: as queryEncoded, and "&" and "="
// too, which would otherwise end the value early ("Tom & Jerry" would arrive
// as "Tom ").
std::string queryValueEncoded(std::string_view text);

// A mail link's recipient, subject and text, decoded. Nothing else of a link
// is kept: further recipients ("cc", "bcc", a second "to"), attachments and
// other header fields are left out.
struct MailDraft {
    std::string to;
    std::string subject;
    std::string body;
};

// Reads a "mailto:" URL (the scheme in any case). The recipient is the
// address before "?", or the first "to" field when there is none there; the
// field names ignore case. None when `text` is not a mail link.
std::optional<MailDraft> mailDraft(std::string_view text);

// Whether `address` can stand as the recipient of a mail link: it holds none
// of "?", "&", "=", CR and LF, with which an address would begin further
// fields of the link (another recipient, an attachment) or header lines, and
// neither "," nor ";", which mail programs read as a list of recipients, even
// encoded.
bool isPlainMailAddress(std::string_view address);

// Encodes a recipient for the address part of a mail link: ASCII letters and
// digits, - . _ ~ and "@" stay, every other byte becomes %XX.
std::string mailAddressEncoded(std::string_view address);

// Decodes standard base64 ("+" and "/", padded with "=" to a multiple of four)
// strictly: any other character, white space included, gives none.
std::optional<std::string> base64Decoded(std::string_view text);

}  // namespace pellora::url
