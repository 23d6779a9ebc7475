#include "support/Text.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace pellora::text {

namespace {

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

// Length of the UTF-8 sequence a byte begins; 0 when it begins none.
size_t sequenceLength(unsigned char lead)
{
    return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
}

// The code point encoded by `bytes` when they form exactly one well-formed
// UTF-8 sequence; trimming never cuts into anything else.
std::optional<char32_t> decodeOne(std::string_view bytes)
{
    auto lead = static_cast<unsigned char>(bytes[0]);
    size_t length = sequenceLength(lead);
    if (length == 0 || length != bytes.size()) return std::nullopt;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (next & 0x3F);
    }
    return c;
}

template <typename Predicate>
std::string trim(std::string_view text, Predicate drop)
{
    while (!text.empty()) {
        size_t length = std::min(std::max<size_t>(1, sequenceLength(static_cast<unsigned char>(text.front()))), text.size());
        auto c = decodeOne(text.substr(0, length));
        if (!c || !drop(*c)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        size_t start = text.size() - 1;  // back up to the lead byte of the last sequence
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto c = decodeOne(text.substr(start));
        if (!c || !drop(*c)) break;
        text.remove_suffix(text.size() - start);
    }
    return std::string(text);
}

// Walks the grapheme cluster boundaries of UTF-8 text, as byte offsets.
class CharacterBoundaries {
public:
    explicit CharacterBoundaries(std::string_view text)
    {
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

}  // namespace pellora::text
