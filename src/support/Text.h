#pragma once
// Trimming as the user sees text: Unicode white space, not just ASCII; and
// the ASCII case folding of protocol words (methods, schemes, host names).

#include <string>
#include <string_view>

namespace pellora::text {

// Removes the Unicode space separators and the tab from both ends.
std::string trimWhitespace(std::string_view text);

// Also removes the line breaks U+000A to U+000D, U+0085, U+2028 and U+2029.
std::string trimWhitespaceAndNewlines(std::string_view text);

// Characters as the user sees them: extended grapheme clusters, so "é" written
// as e + U+0301 or a flag emoji each count once.
size_t characterCount(std::string_view text);
// The first `count` characters of `text` (all of it when shorter).
std::string_view characterPrefix(std::string_view text, size_t count);

// Whether `a` and `b` are equal when ASCII letters are compared without case;
// every other byte must match exactly.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace pellora::text
