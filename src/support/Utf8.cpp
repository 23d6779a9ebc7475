/*
 * Decodes UTF-8 one sequence at a time and builds validation and repair on that step. Both walk
 * the text by the returned length, which is at least 1 even for bad input, so they always reach
 * the end.
 */
#include "support/Utf8.h"

namespace pellora::utf8 {

Sequence sequenceAt(std::string_view text, std::size_t at)
{
    auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {1, true, lead};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the byte after the lead
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        // A stray continuation byte, 0xC0, 0xC1 or a byte above 0xF4 cannot begin a sequence and
        // is one bad unit.
        return {1, false, 0};
    }
    // The mask keeps the lead's payload bits. For E2 82 AC it leaves 2, and the two following
    // bytes extend that to 0x82 and then 0x20AC.
    char32_t codePoint = lead & (0x7F >> length);
    // The narrowed range applies to the second byte only, so the step restores the full one.
    for (std::size_t i = 1; i < length; ++i, low = 0x80, high = 0xBF) {
        if (at + i >= text.size()) return {i, false, 0};
        auto next = static_cast<unsigned char>(text[at + i]);
        // The offending byte is left for the next call: E2 82 41 gives a bad unit of 2, then "A".
        if (next < low || next > high) return {i, false, 0};
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    return {length, true, codePoint};
}

bool isValid(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        auto sequence = sequenceAt(text, at);
        if (!sequence.wellFormed) return false;
        at += sequence.length;
    }
    return true;
}

std::string lossy(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto sequence = sequenceAt(text, at);
        result += sequence.wellFormed ? text.substr(at, sequence.length) : replacementCharacter;
        at += sequence.length;
    }
    return result;
}

}  // namespace pellora::utf8
