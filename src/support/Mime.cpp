/*
 * Finds a content type by comparing the end of a path with a fixed table, and derives the charset
 * from that type. An unknown ending therefore yields plain text with a UTF-8 charset.
 */
#include "support/Mime.h"

#include <algorithm>
#include <array>

namespace pellora::Mime {

namespace {

// Suffixes must be lower case, because only the path's letters are folded before comparing.
struct Suffix {
    std::string_view suffix;
    std::string_view type;
};

// Checked in order, so ".woff2" must come before ".woff".
constexpr std::array suffixes{
    Suffix{".html", "text/html"},
    Suffix{".htm", "text/html"},
    Suffix{".js", "application/javascript"},
    Suffix{".mjs", "application/javascript"},
    Suffix{".css", "text/css"},
    Suffix{".json", "application/json"},
    Suffix{".svg", "image/svg+xml"},
    Suffix{".png", "image/png"},
    Suffix{".jpg", "image/jpeg"},
    Suffix{".jpeg", "image/jpeg"},
    Suffix{".webp", "image/webp"},
    Suffix{".gif", "image/gif"},
    Suffix{".ico", "image/x-icon"},
    Suffix{".woff2", "font/woff2"},
    Suffix{".woff", "font/woff"},
    Suffix{".ttf", "font/ttf"},
    Suffix{".otf", "font/otf"},
    Suffix{".mp3", "audio/mpeg"},
    Suffix{".m4a", "audio/mp4"},
    Suffix{".mp4", "video/mp4"},
    Suffix{".txt", "text/plain"},
    Suffix{".md", "text/plain"},
};

constexpr std::string_view fallback = "text/plain";

// ASCII folding is enough: the suffixes are ASCII, and no other character
// lower-cases to one of their letters.
bool endsWithIgnoringCase(std::string_view text, std::string_view suffix)
{
    // The length check comes first so that the subtraction cannot step before the start of the
    // text. For "A.JS" and ".js", 4 >= 3 holds and the comparison starts at index 1.
    return text.size() >= suffix.size() &&
           std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char wanted, char seen) { return wanted == (seen >= 'A' && seen <= 'Z' ? seen + ('a' - 'A') : seen); });
}

}  // namespace

std::string_view of(std::string_view path)
{
    for (const auto& row : suffixes)
        if (endsWithIgnoringCase(path, row.suffix)) return row.type;
    // A query string hides the suffix: "app.js?v=1" ends in no known one and lands here.
    return fallback;
}

std::optional<std::string_view> charset(std::string_view path)
{
    // The view refers to a string literal, so it stays valid after the path is gone.
    std::string_view type = of(path);
    if (type.starts_with("text/") || type == "application/javascript" || type == "application/json" ||
        type == "image/svg+xml")
        return "utf-8";
    return std::nullopt;
}

}  // namespace pellora::Mime
