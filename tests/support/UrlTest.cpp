#include "support/Url.h"

#include <gtest/gtest.h>

namespace pellora::url {
namespace {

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
