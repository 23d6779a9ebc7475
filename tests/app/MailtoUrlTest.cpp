// The mail program is opened with a mailto: address that carries each value
// percent-encoded where a mail program would otherwise misread it, and no
// address that would add recipients, attachments or header lines.

#include "app/MainWindowController.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pellora::test {
namespace {

TEST(MailtoURL, EncodesEachValue)
{
    struct {
        const char* to;
        const char* subject;
        const char* body;
        std::optional<std::string> url;
    } cases[] = {
        {"a@b.cn", "", "", "mailto:a@b.cn?to=a@b.cn&subject=&body="},
        {"", "你好", "line\nbreak", "mailto:?to=&subject=%E4%BD%A0%E5%A5%BD&body=line%0Abreak"},
        {"a@b.cn", "a+b?c/d", "x=1&y=2", "mailto:a@b.cn?to=a@b.cn&subject=a+b?c/d&body=x%3D1%26y%3D2"},
        {"a+b c@例.cn", "", "", "mailto:a%2Bb%20c@%E4%BE%8B.cn?to=a+b%20c@%E4%BE%8B.cn&subject=&body="},
        {"a#b%c@d.cn", "", "", "mailto:a%23b%25c@d.cn?to=a%23b%25c@d.cn&subject=&body="},
        // An address that would add recipients, attachments or header lines builds no link.
        {"victim@x.com?cc=spy@evil.com&attach=/etc/passwd", "", "", std::nullopt},
        {"victim@x.com&attach=/etc/passwd", "", "", std::nullopt},
        {"a=b@x.com", "", "", std::nullopt},
        {"victim@x.com\r\nBcc: spy@evil.com", "", "", std::nullopt},
        {"victim@x.com\n", "", "", std::nullopt},
        {"victim@x.com,spy@evil.com", "", "", std::nullopt},
        {"victim@x.com;spy@evil.com", "", "", std::nullopt},
        {"victim@x.com, spy@evil.com", "", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MainWindowController::mailtoURL(c.to, c.subject, c.body), c.url) << c.to;
}

}  // namespace
}  // namespace pellora::test
