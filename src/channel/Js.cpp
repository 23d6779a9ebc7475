/*
 * Builds the literal in one pass over the bytes. Plain stretches gather into a run that is copied
 * in one append, and the run is flushed before each byte or sequence that needs a replacement.
 */
#include "channel/Js.h"

#include "support/Utf8.h"

#include <cstdint>

namespace pellora::Js {

std::string q(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t run = 0;  // start of the bytes copied unchanged, not yet appended
    std::size_t i = 0;
    const auto flushRun = [&] { out.append(text, run, i - run); };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Bytes from 0x80 up are stepped over by whole sequence, so a continuation byte is not
            // examined as a character of its own.
            const auto sequence = utf8::sequenceAt(text, i);
            const std::size_t length = sequence.length;
            if (!sequence.wellFormed) {
                flushRun();
                out += utf8::replacementCharacter;
                i += length;
                run = i;
            } else if (length == 3 && c == 0xE2 && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
                // Being well formed with length 3, the sequence has all its bytes inside the text,
                // so the reads at i + 1 and i + 2 stay in range.
                flushRun();
                out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                i += 3;
                run = i;
            } else {
                i += length;
            }
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        flushRun();
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
        run = ++i;
    }
    flushRun();
    out += '"';
    return out;
}

}  // namespace pellora::Js
