#pragma once
// Script string quoting for text sent into the page.

#include <string>
#include <string_view>

namespace pellora::Js {

// `text` (UTF-8) as a double-quoted script string literal that evaluates to
// the same text: '"' and '\' get a backslash, tab, line feed and carriage
// return become \t \n \r, the other C0 controls \u00XX (lower-case hex), and
// U+2028/U+2029 \u2028/\u2029; every other character is copied unchanged.
// Each maximal ill-formed subsequence of the input becomes one U+FFFD.
std::string q(std::string_view text);

}  // namespace pellora::Js
