/*
 * Trims UTF-8 text, counts and cuts it by grapheme cluster, and compares it without ASCII case.
 * Trimming decodes one sequence at a time from either end and lets a predicate decide which code
 * points go. Counting and cutting step an ICU iterator whose positions are byte offsets into the
 * caller's text. The cut prefix is a view into that text, so the text must outlive it.
 */
#include "support/Text.h"

#include "support/Utf8.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace pellora::text {

namespace {

// The range ends at U+200A, so the zero-width space U+200B right after it is not trimmed.
bool isSpaceSeparator(char32_t c)
{
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool isWhitespace(char32_t c)
{
    return c == 0x09 || isSpaceSeparator(c);
}

bool isWhitespaceOrNewline(char32_t c)
{
    return isWhitespace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

template <typename Predicate>
std::string trim(std::string_view text, Predicate drop)
{
    // Trimming stops at anything that is not a well-formed character to drop.
    while (!text.empty()) {
        auto first = utf8::sequenceAt(text, 0);
        if (!first.wellFormed || !drop(first.codePoint)) break;
        text.remove_prefix(first.length);
    }
    while (!text.empty()) {
        size_t start = text.size() - 1;  // back up to the lead byte of the last sequence
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto last = utf8::sequenceAt(text, start);
        // The sequence must reach the end of the text. For a space followed by a stray 0x80, the
        // walk back lands on the space, whose length 1 leaves the 0x80 over, so trimming stops.
        if (!last.wellFormed || start + last.length != text.size() || !drop(last.codePoint)) break;
        text.remove_suffix(last.length);
    }
    return std::string(text);
}

// Walks the grapheme cluster boundaries of UTF-8 text, as byte offsets.
class CharacterBoundaries {
public:
    explicit CharacterBoundaries(std::string_view text)
    {
        // ICU calls given a failed status return without acting, so one check after the three
        // calls is enough.
        UErrorCode status = U_ZERO_ERROR;
        utext_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        breaks_ = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
        ubrk_setUText(breaks_, utext_, &status);
        if (U_FAILURE(status)) close();
    }
    ~CharacterBoundaries() { close(); }
    CharacterBoundaries(const CharacterBoundaries&) = delete;
    CharacterBoundaries& operator=(const CharacterBoundaries&) = delete;

    // The next boundary after the previous one; none at the end.
    std::optional<size_t> next()
    {
        // The iterator starts at offset 0 and moves before it reports, so 0 is not returned and
        // each result ends one cluster.
        int32_t at = breaks_ ? ubrk_next(breaks_) : UBRK_DONE;
        if (at == UBRK_DONE) return std::nullopt;
        return static_cast<size_t>(at);
    }

private:
    void close()
    {
        if (breaks_) ubrk_close(breaks_);
        if (utext_) utext_close(utext_);
        breaks_ = nullptr;
        utext_ = nullptr;
    }

    UText* utext_ = nullptr;
    UBreakIterator* breaks_ = nullptr;
};

}  // namespace

size_t characterCount(std::string_view text)
{
    CharacterBoundaries boundaries(text);
    size_t count = 0;
    while (boundaries.next()) ++count;
    return count;
}

std::string_view characterPrefix(std::string_view text, size_t count)
{
    CharacterBoundaries boundaries(text);
    size_t end = 0;
    for (size_t i = 0; i < count; ++i) {
        auto next = boundaries.next();
        if (!next) return text;
        // For e + U+0301 + x and a count of 1, the boundary is 3, which keeps the accent with its
        // letter.
        end = *next;
    }
    return text.substr(0, end);
}

std::string trimWhitespace(std::string_view text)
{
    return trim(text, isWhitespace);
}

std::string trimWhitespaceAndNewlines(std::string_view text)
{
    return trim(text, isWhitespaceOrNewline);
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    return std::ranges::equal(a, b, {}, fold, fold);
}

}  // namespace pellora::text
