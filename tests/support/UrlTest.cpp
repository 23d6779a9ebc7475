/*
 * Runs the URL helpers over tables of inputs and expected results: percent-encoding for queries,
 * the check and encoding of mail addresses, the reading of mailto links and base64 decoding. Each
 * loop prints the input of a failing row, so a new case needs only a new row. The mail tables
 * belong together: a draft may hold an address that the address check then turns down.
 */
#include "support/Url.h"

#include <gtest/gtest.h>

namespace pellora::url {
namespace {

// Escaping goes byte by byte: a Chinese character of three UTF-8 bytes becomes three escapes, and
// a lone 0xFF, which is not UTF-8 at all, still becomes %FF.
TEST(QueryEncoded, KeepsWhatAQueryAllowsAndEscapesTheRest)
{
    struct {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"!$&'()*+,;=:@/?", "!$&'()*+,;=:@/?"},
        {"a b", "a%20b"},
        {"#%\"<>[]\\^`{|}", "%23%25%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
        {"你好", "%E4%BD%A0%E5%A5%BD"},
        {"line\nbreak", "line%0Abreak"},
        {"\xFF", "%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(queryEncoded(c.text), c.encoded) << c.text;
}

// Within a value '&' would start the next pair, so it is escaped here along with '=', while both
// stay as they are in the table above. '+' is left alone in both.
TEST(QueryValueEncoded, AlsoEscapesWhatWouldEndTheValue)
{
    struct {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"Tom & Jerry = 2 cats", "Tom%20%26%20Jerry%20%3D%202%20cats"},
        {"a+b?c/d:@!", "a+b?c/d:@!"},
        {"你好\n", "%E4%BD%A0%E5%A5%BD%0A"},
    };
    for (const auto& c : cases) EXPECT_EQ(queryValueEncoded(c.text), c.encoded) << c.text;
}

// Plain does not mean valid: the empty string and an address with a space pass. Turned down are
// the characters that could add a field or a recipient, namely those in the rows with '?', '&',
// '=', ',', ';' and line breaks. A '%' is escaped itself, so "a%40b" becomes "a%2540b" and decodes
// back to the text as written, not to a second '@'.
TEST(MailAddress, OnlyAPlainAddressIsOneAndItsPartIsEncodedKeepingTheAtSign)
{
    struct {
        const char* address;
        bool plain;
        const char* encoded;
    } cases[] = {
        {"help@pellora.cn", true, "help@pellora.cn"},
        {"", true, ""},
        {"first.last-1_x~y@example.com", true, "first.last-1_x~y@example.com"},
        {"a+tag@example.com", true, "a%2Btag@example.com"},
        {"a b@example.com", true, "a%20b@example.com"},
        {"a%40b@example.com", true, "a%2540b@example.com"},
        {"a#b@example.com", true, "a%23b@example.com"},
        {"a/b@example.com", true, "a%2Fb@example.com"},
        {"学习@例子.cn", true, "%E5%AD%A6%E4%B9%A0@%E4%BE%8B%E5%AD%90.cn"},
        {"victim@x.com?cc=spy@evil.com&attach=/etc/passwd", false, nullptr},
        {"victim@x.com&attach=/etc/passwd", false, nullptr},
        {"to=victim@x.com", false, nullptr},
        {"victim@x.com\r\nBcc: spy@evil.com", false, nullptr},
        {"victim@x.com\nBcc: spy@evil.com", false, nullptr},
        {"victim@x.com\r", false, nullptr},
        // A list of recipients, however the mail program splits it.
        {"victim@x.com,spy@evil.com", false, nullptr},
        {"victim@x.com;spy@evil.com", false, nullptr},
        {"a,b@example.com", false, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPlainMailAddress(c.address), c.plain) << c.address;
        // Rows that are turned down have a null `encoded`, which must not be compared.
        if (c.plain) {
            EXPECT_EQ(mailAddressEncoded(c.address), c.encoded) << c.address;
        }
    }
}

// The scheme and the field names match in any case, and fields other than the recipient, subject
// and body are dropped. An address before the '?' wins over a `to` field; without one the first
// `to` counts, as does the first of two subjects. A bare "mailto:" is still a draft, with empty
// parts, whereas another scheme gives none.
TEST(MailDraft, KeepsTheRecipientSubjectAndTextOnly)
{
    struct {
        const char* url;
        std::optional<MailDraft> draft;
    } cases[] = {
        {"mailto:help@pellora.cn", MailDraft{"help@pellora.cn", "", ""}},
        {"MailTo:help@pellora.cn?Subject=Hi&BODY=there", MailDraft{"help@pellora.cn", "Hi", "there"}},
        {"mailto:help@pellora.cn?subject=%E5%8F%8D%E9%A6%88&body=Tom%20%26%20Jerry",
         MailDraft{"help@pellora.cn", "反馈", "Tom & Jerry"}},
        {"mailto:victim@x.com?cc=spy@evil.com&bcc=spy@evil.com&attach=/etc/passwd&attachment=/etc/shadow"
         "&to=spy@evil.com&in-reply-to=x&body=hi",
         MailDraft{"victim@x.com", "", "hi"}},
        // An address decoded from the link keeps what it hides; sending it is refused later.
        {"mailto:victim@x.com%3Fcc%3Dspy@evil.com", MailDraft{"victim@x.com?cc=spy@evil.com", "", ""}},
        {"mailto:?to=help@pellora.cn&to=spy@evil.com&subject=a&subject=b", MailDraft{"help@pellora.cn", "a", ""}},
        {"mailto:a@b.cn?subject=x#fragment", MailDraft{"a@b.cn", "x", ""}},
        {"mailto:a@b.cn?body=100%", MailDraft{"a@b.cn", "", "100%"}},  // a broken escape stays as written
        {"mailto:", MailDraft{"", "", ""}},
        {"https://example.com/?to=a@b.cn", std::nullopt},
        {"mail:a@b.cn", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto draft = mailDraft(c.url);
        // An assertion, since the lines below dereference both drafts: past it and the `continue`,
        // both are there.
        ASSERT_EQ(draft.has_value(), c.draft.has_value()) << c.url;
        if (!draft) continue;
        EXPECT_EQ(draft->to, c.draft->to) << c.url;
        EXPECT_EQ(draft->subject, c.draft->subject) << c.url;
        EXPECT_EQ(draft->body, c.draft->body) << c.url;
    }
}

// Empty text decodes to an empty string, which differs from the nullopt of a refusal. In "+/+/"
// the digits are 62, 63, 62, 63, whose 24 bits regroup into the bytes FB FF BF.
TEST(Base64Decoded, IsStrict)
{
    struct {
        const char* text;
        std::optional<std::string> decoded;
    } cases[] = {
        {"", ""},
        {"aGVsbG8=", "hello"},
        {"aGVsbG8h", "hello!"},
        {"aGVsbA==", "hell"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"aGVsbG8", std::nullopt},      // not padded to four
        {"aGVs bG8=", std::nullopt},    // white space
        {"aGVsbG8=\n", std::nullopt},   // a line break
        {"aGVsbG8-", std::nullopt},     // the URL alphabet
        {"aG=sbG8=", std::nullopt},     // padding in the middle
        {"aGVsbG8=aGVs", std::nullopt}, // padding before the end
        {"a===", std::nullopt},
        {"====", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(base64Decoded(c.text), c.decoded) << c.text;
}

}  // namespace
}  // namespace pellora::url
