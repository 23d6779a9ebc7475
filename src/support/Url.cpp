#include "support/Url.h"

#include "support/Utf8.h"

namespace pellora::url {

namespace {

int hexValue(char digit)
{
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percentDecoded(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        int low = high >= 0 ? hexValue(text[i + 2]) : -1;
        if (low < 0) return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!utf8::isValid(decoded)) return std::nullopt;
    return decoded;
}

std::string percentDecodedOrAsIs(std::string_view text)
{
    return percentDecoded(text).value_or(std::string(text));
}

std::vector<std::pair<std::string_view, std::string_view>> queryPieces(std::string_view query)
{
    std::vector<std::pair<std::string_view, std::string_view>> pieces;
    while (!query.empty()) {
        auto cut = query.find('&');
        std::string_view piece = query.substr(0, cut);
        query.remove_prefix(cut == std::string_view::npos ? query.size() : cut + 1);
        if (piece.empty()) continue;
        auto equals = piece.find('=');
        pieces.emplace_back(piece.substr(0, equals), equals == std::string_view::npos ? "" : piece.substr(equals + 1));
    }
    return pieces;
}

}  // namespace pellora::url
