#pragma once
// UTF-8 as the rest of the system reads it: well-formed sequences only, and
// each maximal ill-formed subpart counted as one unit (Unicode's recommended
// practice for replacing bad input with U+FFFD).

#include <cstddef>
#include <string>
#include <string_view>

namespace pellora::utf8 {

inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

struct Sequence {
    std::size_t length;  // at least 1
    bool wellFormed;
    char32_t codePoint;  // valid only when well formed
};

// The sequence that begins at `text[at]` (`at` < text.size()).
Sequence sequenceAt(std::string_view text, std::size_t at);

bool isValid(std::string_view text);

// `text` with every ill-formed subpart replaced by U+FFFD.
std::string lossy(std::string_view text);

}  // namespace pellora::utf8
