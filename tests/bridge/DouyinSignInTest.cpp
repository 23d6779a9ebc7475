#include "bridge/DouyinSignIn.h"

#include <gtest/gtest.h>

namespace pellora::douyin {
namespace {

using namespace std::chrono_literals;

struct StartCase {
    const char* url;
    std::optional<std::string> state;
    std::optional<Result> refusal;
};

TEST(DouyinSignIn, AuthorisationURLIsCheckedBeforeTheBrowserOpens)
{
    const Result badURL{"", "-101", "授权地址不合法"}, noState{"", "-101", "授权地址缺少 state"};
    const StartCase cases[] = {
        {"https://open.douyin.com/platform/oauth/connect?client_key=k&state=abc", "abc", {}},
        {"https://open.douyin.com/connect?state=a%20b%2Bc&x=1", "a b+c", {}},    // decoded, no "+" replacement
        {"https://open.douyin.com/connect?state=a+b", "a+b", {}},                // a plus stays a plus
        {"https://open.douyin.com/connect?state=%zz", {}, badURL},              // a broken escape is no URL
        {"https://open.douyin.com/connect?STATE=x&state=y&state=z", "y", {}},   // first exact name wins
        {"http://open.douyin.com/connect?state=abc", {}, badURL},               // plain HTTP
        {"HTTPS://open.douyin.com/connect?state=abc", {}, badURL},              // the scheme is compared as written
        {"https://evil.example/connect?state=abc", {}, badURL},                 // another host
        {"https://open.douyin.com.evil.example/?state=abc", {}, badURL},
        {"https:///connect?state=abc", {}, badURL},                             // no host
        {"not a url", {}, badURL},
        {"", {}, badURL},
        {"https://open.douyin.com/connect", {}, noState},
        {"https://open.douyin.com/connect?state=", {}, noState},
        {"https://open.douyin.com/connect?state", {}, noState},
    };
    for (const auto& c : cases) {
        auto check = checkAuthorisationURL(c.url, "open.douyin.com");
        EXPECT_EQ(check.state, c.state) << c.url;
        EXPECT_EQ(check.refusal, c.refusal) << c.url;
    }
}

TEST(DouyinSignIn, QueryValue)
{
    struct Case {
        const char* query;
        const char* name;
        const char* value;
    } cases[] = {
        {"a=1&b=2", "b", "2"},   {"a=1&&b=2&", "b", "2"},  {"b", "b", ""},       {"b=x=y", "b", "x=y"},
        {"%62=1", "b", ""},      {"b=%E4%BD%A0", "b", "你"}, {"b=1+2", "b", "1+2"}, {"b=%", "b", "%"},
        {"", "b", ""},           {"=1&b=2", "b", "2"},
    };
    for (const auto& c : cases) EXPECT_EQ(queryValue(c.query, c.name), c.value) << c.query;
}

struct CallbackCase {
    const char* name;
    std::chrono::seconds after;
    const char* code;
    const char* state;
    const char* error;
    std::optional<Result> result;
};

TEST(DouyinSignIn, RedirectIsValidatedAgainstThePendingSignIn)
{
    const auto start = std::chrono::steady_clock::time_point(1000s);
    const Pending pending{"s1", start};
    const CallbackCase cases[] = {
        {"success", 10s, "CODE", "s1", "", Result{"CODE", "", ""}},
        {"exactly 300 s is in time", 300s, "CODE", "s1", "", Result{"CODE", "", ""}},
        {"301 s is too late", 301s, "CODE", "s1", "", Result{"", "-103", "授权超时，请重试。"}},
        {"late beats a wrong state", 301s, "CODE", "other", "", Result{"", "-103", "授权超时，请重试。"}},
        {"wrong state", 1s, "CODE", "s2", "", Result{"", "-101", "授权校验失败，请重试。"}},
        {"plus came back as a space", 1s, "CODE", "s 1", "", Result{"", "-101", "授权校验失败，请重试。"}},
        {"denied", 1s, "", "s1", "access_denied", Result{"", "-2", ""}},
        {"denied in capitals", 1s, "", "s1", "ACCESS_DENIED by user", Result{"", "-2", ""}},
        {"refused in Chinese", 1s, "", "s1", "用户拒绝授权", Result{"", "-2", ""}},
        {"cancelled in Chinese", 1s, "", "s1", "用户取消", Result{"", "-2", ""}},
        {"error with a code too", 1s, "CODE", "s1", "boom <b>", Result{"", "-104", "抖音授权未完成：boom <b>"}},
        {"neither code nor error", 1s, "", "s1", "", Result{"", "-105", "没有拿到授权码，请重试。"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validateCallback(pending, start + c.after, c.code, c.state, c.error), c.result) << c.name;

    EXPECT_EQ(validateCallback(std::nullopt, start, "CODE", "s1", ""), std::nullopt);  // nothing pending
    EXPECT_EQ(validateCallback(Pending{"", start}, start, "CODE", "", ""), std::nullopt);
}

}  // namespace
}  // namespace pellora::douyin
