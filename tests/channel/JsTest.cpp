#include "channel/Js.h"

#include <gtest/gtest.h>

#include <string>

using pellora::Js::q;
using namespace std::string_literals;

TEST(JsQuote, EmptyTextIsTwoQuotes)
{
    EXPECT_EQ(q(""), R"("")");
}

TEST(JsQuote, EveryRowOfTheTable)
{
    EXPECT_EQ(q("\""), R"("\"")");
    EXPECT_EQ(q("\\"), R"("\\")");
    EXPECT_EQ(q("\t"), R"("\t")");
    EXPECT_EQ(q("\n"), R"("\n")");
    EXPECT_EQ(q("\r"), R"("\r")");
    EXPECT_EQ(q("\u2028"), R"("\u2028")");
    EXPECT_EQ(q("\u2029"), R"("\u2029")");
    EXPECT_EQ(q("\x1b"), R"("\u001b")");
    EXPECT_EQ(q("\x01\x08\x0b\x0c\x1f"), R"("\u0001\u0008\u000b\u000c\u001f")");
    EXPECT_EQ(q("\x7f'/<>&`$"), "\"\x7f'/<>&`$\"");
}

TEST(JsQuote, NulBecomesBackslashU0000)
{
    EXPECT_EQ(q("a\0b"s), R"("a\u0000b")");
}

TEST(JsQuote, NonAsciiIsUnchanged)
{
    EXPECT_EQ(q("\u00e9"), "\"\u00e9\"");
    EXPECT_EQ(q("佩洛拉 · 你好"), "\"佩洛拉 · 你好\"");
    EXPECT_EQ(q("\U0001F600\u2027\u202a"), "\"\U0001F600\u2027\u202a\"");  // neighbours of U+2028/9 too
    EXPECT_EQ(q("\U0010FFFF\uFFFF"), "\"\U0010FFFF\uFFFF\"");
}

TEST(JsQuote, MixedTextKeepsItsOrder)
{
    EXPECT_EQ(q("say \"hi\"\\\n\u2028end"), R"("say \"hi\"\\\n\u2028end")");
    EXPECT_EQ(q("plain text"), R"("plain text")");
}

// Ill-formed UTF-8: one U+FFFD per maximal subpart (Unicode's recommended practice).
TEST(JsQuote, InvalidUtf8BecomesReplacementCharacters)
{
    const std::string r = "\uFFFD";
    EXPECT_EQ(q("\x80"), "\"" + r + "\"");                               // lone continuation byte
    EXPECT_EQ(q("a\xff" "b"), "\"a" + r + "b\"");                        // byte never used
    EXPECT_EQ(q("\xc3"), "\"" + r + "\"");                               // truncated at the end
    EXPECT_EQ(q("\xe2\x82" "A"), "\"" + r + "A\"");                      // truncated prefix: one U+FFFD
    EXPECT_EQ(q("\xc0\xaf"), "\"" + r + r + "\"");                       // overlong
    EXPECT_EQ(q("\xe0\x80\x80"), "\"" + r + r + r + "\"");               // overlong three-byte form
    EXPECT_EQ(q("\xed\xa0\x80"), "\"" + r + r + r + "\"");               // surrogate U+D800
    EXPECT_EQ(q("\xf4\x90\x80\x80"), "\"" + r + r + r + r + "\"");       // above U+10FFFF
    EXPECT_EQ(q("\xf0\x9f\x98" "\n"), "\"" + r + "\\n\"");               // truncated before a control
    EXPECT_EQ(q("\xe2\x80" "\xe2\x80\xa8"), "\"" + r + "\\u2028\"");     // resynchronises on the next lead
}
