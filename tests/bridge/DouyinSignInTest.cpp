/*
 * Checks the Douyin sign-in functions with tables of inputs, from the address that starts a
 * sign-in to the verdict on the redirect that ends it. The state found in the authorisation
 * address is what a pending sign-in later expects back, so the decoding rules on both sides have
 * to agree. The functions take the allowed host, the time and the pending sign-in as arguments, so
 * no case needs a browser, a network or a real wait. Most failures are compared as whole results,
 * code and Chinese text together, so a changed wording fails here too.
 */
#include "bridge/DouyinSignIn.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace pellora::douyin {
namespace {

using namespace std::chrono_literals;

// Each row fills either the state or the refusal. The empty one is compared as well, so a refused
// address must not hand out a state.
struct StartCase {
    const char* url;
    std::optional<std::string> state;
    std::optional<Result> refusal;
};

TEST(DouyinSignIn, AuthorisationURLIsCheckedBeforeTheBrowserOpens)
{
    // Both refusals carry -101 and differ in their text alone, which is why whole results are
    // compared and not just codes.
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
        // The host must match as a whole: "open.douyin.com.evil.example" begins with the allowed
        // name and is still refused, so a prefix test would not do.
        auto check = checkAuthorisationURL(c.url, "open.douyin.com");
        EXPECT_EQ(check.state, c.state) << c.url;
        EXPECT_EQ(check.refusal, c.refusal) << c.url;
    }
}

// The value is decoded but the name is matched as received: "%62=1" is not found under "b",
// although %62 is that letter. The pair splits at its first "=", so "b=x=y" gives "x=y". A missing
// name and an empty value both give "", so a caller can't tell them apart.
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

TEST(DouyinSignIn, RedirectQueryIsReadAsAFormWithTheFirstErrorNamePresent)
{
    struct Case {
        const char* query;
        // The fields are code, state and error, in that order. Whichever error name was found, its
        // value lands in the third.
        Redirect read;
    } cases[] = {
        {"code=C0DE&state=s+1%2B2", {"C0DE", "s 1+2", ""}},  // "+" is a space here, "%2B" a plus
        {"state=s&error=access_denied&code=C", {"C", "s", "access_denied"}},
        {"error=x&error_description=&error_code=9", {"", "", ""}},  // presence decides, not content
        {"error_code=9&error=boom", {"", "", "boom"}},              // the order of the names, not of the query
        {"error_code=%3Cb%3E%22%26'&state=s", {"", "s", "<b>\"&'"}},
        {"", {"", "", ""}},
        {"&&code=1&&", {"1", "", ""}},
        {"code", {"", "", ""}},
        {"=orphan&code=1", {"1", "", ""}},
        {"code=1=2", {"1=2", "", ""}},
        {"code=1&code=2", {"2", "", ""}},  // a later one replaces an earlier one
        {"state=hello+world%21", {"", "hello world!", ""}},
        {"co%64e=%E4%BD%A9", {"佩", "", ""}},  // names are decoded too
        {"code+=1", {"", "", ""}},             // ... but keep their plus signs
        {"state=a+b%", {"", "a+b%", ""}},      // malformed escapes stay as received, plus signs too
        {"state=%FF", {"", "%FF", ""}},        // decoded bytes that are not UTF-8 fail too
        {"error_description=%E4%BD", {"", "", "%E4%BD"}},
    };
    // The error names rank error_description, then error, then error_code. In the row with all
    // three, the empty error_description wins over "x" and "9", so the error reads as empty.
    for (const auto& c : cases) EXPECT_EQ(readRedirect(c.query), c.read) << c.query;
}

// The page the browser gets back from a sign-in redirect, whole.
std::string signInPage(std::string_view title, std::string_view message)
{
    // The message goes in unescaped, so a caller passes text that is already HTML. The comparison
    // is exact, line breaks included: a change to the page resource has to be repeated here.
    return "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
           "<title>" + std::string(title) + " · 佩洛拉</title>\n"
           "<style>\n"
           "  body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;\n"
           "       background:#f6f4ef;color:#2b2b2b;\n"
           "       font-family:-apple-system,\"PingFang SC\",\"Helvetica Neue\",sans-serif}\n"
           "  .card{max-width:420px;padding:36px 32px;border-radius:18px;background:#fff;\n"
           "        box-shadow:0 12px 40px rgba(0,0,0,.08);text-align:center}\n"
           "  h1{margin:0 0 12px;font-size:20px}\n"
           "  p{margin:0;line-height:1.7;font-size:14px;color:#666}\n"
           "  .k{color:#8a6d3b}\n"
           "</style></head><body><div class=\"card\">\n"
           "<h1>" + std::string(title) + "</h1><p>" + std::string(message) + "</p>\n"
           "<p style=\"margin-top:18px\" class=\"k\">这个窗口可以关掉了。</p>\n"
           "</div></body></html>";
}

TEST(DouyinSignIn, ResultPageIsTheResourceWithTitleAndMessage)
{
    // The template comes from the source resources, so these cases cover the real page together
    // with the code that fills it.
    const std::string page = test::readFile(std::filesystem::path(PELLORA_SOURCE_RESOURCES) / resultPageResource);
    struct Case {
        Redirect redirect;
        std::string expected;
    } cases[] = {
        {{"C0DE", "s", ""}, signInPage("授权完成", "请回到「佩洛拉」窗口，登录会自动继续。")},
        {{"C", "s", "access_denied"}, signInPage("授权未完成", "抖音返回：access_denied")},
        {{"", "s", "<b>\"&'"}, signInPage("授权未完成", "抖音返回：&lt;b&gt;&quot;&amp;'")},
        {{"", "s", "{{title}} {{message}}"}, signInPage("授权未完成", "抖音返回：{{title}} {{message}}")},
        {{"", "", ""}, signInPage("授权未完成", "没有拿到授权码，请回到应用重试。")},
    };
    // An error decides the page even when a code came too. Inserted text must not be scanned for
    // placeholders again: an error reading "{{title}}" has to appear literally.
    for (const auto& c : cases) EXPECT_EQ(resultPage(page, c.redirect), c.expected) << c.redirect.error;
}

struct CallbackCase {
    const char* name;
    // Time between the start of the sign-in and the redirect.
    std::chrono::seconds after;
    const char* code;
    const char* state;
    const char* error;
    // Optional because validateCallback gives no result at all when nothing is pending; each row
    // of the table expects one.
    std::optional<Result> result;
};

// Lateness is judged before the state, and an error before the code, so a redirect with both fails
// with -104. Errors that read as a refusal or a cancellation become -2 with no text, whatever
// their letter case.
TEST(DouyinSignIn, RedirectIsValidatedAgainstThePendingSignIn)
{
    // A fixed point, so the limit can be hit exactly: started at 1000 s, a redirect at 1300 s is
    // accepted and one at 1301 s is not.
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
    // An empty pending state counts as nothing pending. Otherwise an empty state in the redirect
    // would equal it and pass.
    EXPECT_EQ(validateCallback(Pending{"", start}, start, "CODE", "", ""), std::nullopt);
}

}  // namespace
}  // namespace pellora::douyin
