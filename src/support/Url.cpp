/*
 * Encodes and decodes the parts of URLs, reads mail links and decodes base64. The encoders share
 * one loop and differ only in the predicate that says which bytes stay. A mail link is cut into
 * address and query while still encoded, and its parts are decoded afterwards, so an escaped
 * separator stays part of a value. Strict decoders return none on bad input, and the mail link
 * reader falls back to the raw text instead.
 */
#include "support/Url.h"

#include "support/Text.h"
#include "support/Utf8.h"

#include <cstdint>

namespace pellora::url {

namespace {

int hexValue(char digit)
{
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

bool isAsciiAlphanumeric(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Percent-encodes every byte of `text` for which `stays` is false.
template <typename Stays>
std::string encodedExcept(std::string_view text, Stays stays)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char c : text) {
        // The shift and mask below need an unsigned value: byte 0xC3 gives digits 12 and 3,
        // written "%C3", while a negative char would index outside the table.
        auto byte = static_cast<unsigned char>(c);
        if (stays(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 15];
        }
    }
    return encoded;
}

bool isOneOf(unsigned char c, std::string_view set)
{
    return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// "%" is not in the set, so text that is already encoded is encoded again: "%20" becomes "%2520".
bool staysInQuery(unsigned char c)
{
    return isAsciiAlphanumeric(c) || isOneOf(c, "-._~!$&'()*+,;=:@/?");
}

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string queryEncoded(std::string_view text)
{
    return encodedExcept(text, staysInQuery);
}

std::string queryValueEncoded(std::string_view text)
{
    return encodedExcept(text, [](unsigned char c) { return c != '&' && c != '=' && staysInQuery(c); });
}

std::optional<MailDraft> mailDraft(std::string_view text)
{
    constexpr std::string_view scheme = "mailto:";
    if (text.size() < scheme.size() || !text::equalsIgnoringAsciiCase(text.substr(0, scheme.size()), scheme))
        return std::nullopt;
    text.remove_prefix(scheme.size());
    // The fragment goes first, so a "?" after "#" does not start a query. An escaped "%23" is
    // still encoded here and stays in its field.
    text = text.substr(0, text.find('#'));
    auto question = text.find('?');
    MailDraft draft{.to = percentDecodedOrAsIs(text.substr(0, question))};
    std::string_view query = question == std::string_view::npos ? "" : text.substr(question + 1);
    // An address before the "?" counts as the first recipient, so a later "to" field is then
    // ignored.
    bool addressed = !draft.to.empty();
    bool titled = false, written = false;
    // The first of each field counts, as in the mail programs that read these links.
    for (auto [name, value] : queryPieces(query)) {
        auto is = [name](std::string_view field) { return text::equalsIgnoringAsciiCase(name, field); };
        if (is("to") && !addressed) {
            draft.to = percentDecodedOrAsIs(value);
            addressed = true;
        } else if (is("subject") && !titled) {
            draft.subject = percentDecodedOrAsIs(value);
            titled = true;
        } else if (is("body") && !written) {
            draft.body = percentDecodedOrAsIs(value);
            written = true;
        }
    }
    return draft;
}

// Looks at the characters as they stand, so "%2C" does not count as a comma; the address has to be
// decoded before it is checked.
bool isPlainMailAddress(std::string_view address)
{
    return address.find_first_of("?&=,;\r\n") == std::string_view::npos;
}

std::string mailAddressEncoded(std::string_view address)
{
    return encodedExcept(address, [](unsigned char c) { return isAsciiAlphanumeric(c) || isOneOf(c, "-._~@"); });
}

std::optional<std::string> base64Decoded(std::string_view text)
{
    // Empty text passes and decodes to an empty string, not to none.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string decoded;
    decoded.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        bool last = at + 4 == text.size();
        std::string_view quad = text.substr(at, 4);
        // Padding only at the very end: "xx==" or "xxx=".
        std::size_t padding = 0;
        if (last && quad[3] == '=') padding = quad[2] == '=' ? 2 : 1;
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            // Only the padding places found above skip the lookup. An "=" elsewhere, as in "x==="
            // or in an earlier group, has no value and gives none.
            int value = i < 4 - padding ? base64Value(quad[i]) : 0;
            if (value < 0) return std::nullopt;
            bits = bits << 6 | static_cast<std::uint32_t>(value);
        }
        // Four 6-bit values make 24 bits, and padding drops the low bytes. "TWE=" has the values
        // 19, 22, 4 and 0, which make 0x4D6100; with padding 1 the bytes 0x4D and 0x61 remain,
        // "Ma".
        decoded += static_cast<char>(bits >> 16 & 0xFF);
        if (padding < 2) decoded += static_cast<char>(bits >> 8 & 0xFF);
        if (padding < 1) decoded += static_cast<char>(bits & 0xFF);
    }
    return decoded;
}

std::optional<std::string> percentDecoded(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Both digits must lie inside the text. In "%4" the second is missing, so high becomes -1,
        // which makes low -1 too without reading past the end.
        int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        int low = high >= 0 ? hexValue(text[i + 2]) : -1;
        if (low < 0) return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Checked on the whole result, because one character can span several escapes: "%C3%A9" is
    // valid, "%C3" alone is not.
    if (!utf8::isValid(decoded)) return std::nullopt;
    return decoded;
}

// All or nothing: one bad escape leaves the good ones encoded too, so "a%20b%" comes back
// unchanged.
std::string percentDecodedOrAsIs(std::string_view text)
{
    return percentDecoded(text).value_or(std::string(text));
}

// The names and values are views into the query's characters, which must outlive the returned
// list.
std::vector<std::pair<std::string_view, std::string_view>> queryPieces(std::string_view query)
{
    std::vector<std::pair<std::string_view, std::string_view>> pieces;
    while (!query.empty()) {
        auto cut = query.find('&');
        std::string_view piece = query.substr(0, cut);
        // Stepping past the "&" as well guarantees progress, even when the piece before it is
        // empty.
        query.remove_prefix(cut == std::string_view::npos ? query.size() : cut + 1);
        if (piece.empty()) continue;
        auto equals = piece.find('=');
        pieces.emplace_back(piece.substr(0, equals), equals == std::string_view::npos ? "" : piece.substr(equals + 1));
    }
    return pieces;
}

}  // namespace pellora::url
