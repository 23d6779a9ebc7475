#include "support/Text.h"

#include <gtest/gtest.h>

using namespace pellora::text;

struct TrimCase {
    const char* input;
    const char* whitespace;            // trimWhitespace
    const char* whitespaceAndNewlines;  // trimWhitespaceAndNewlines
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, TrimsBothEndsOnly)
{
    const auto& c = GetParam();
    EXPECT_EQ(trimWhitespace(c.input), c.whitespace);
    EXPECT_EQ(trimWhitespaceAndNewlines(c.input), c.whitespaceAndNewlines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTest,
    ::testing::Values(TrimCase{"", "", ""}, TrimCase{"  key  ", "key", "key"}, TrimCase{"\tkey\t", "key", "key"},
                      TrimCase{"key\n", "key\n", "key"}, TrimCase{"\r\nkey\r\n", "\r\nkey\r\n", "key"},
                      TrimCase{"a b", "a b", "a b"},                                      // inner space stays
                      TrimCase{"\u3000键\u00A0", "键", "键"},                                // ideographic and no-break space
                      TrimCase{"\u2028x\u2029\u0085", "\u2028x\u2029\u0085", "x"},       // Unicode line breaks
                      TrimCase{"\u2003\u202F\u205F\u1680x", "x", "x"},                   // other space separators
                      TrimCase{"\u200Bx", "\u200Bx", "\u200Bx"},                         // zero width space is no separator
                      TrimCase{" \xFF ", "\xFF", "\xFF"},                                // invalid bytes are kept
                      TrimCase{"\x0B\x0Cx", "\x0B\x0Cx", "x"},                           // vertical tab and form feed
                      TrimCase{" \n\t ", "\n", ""}));
