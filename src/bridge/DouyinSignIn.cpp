/*
 * Guards both ends of a browser sign-in and builds the page shown in between. The authorisation
 * URL is checked first, and the state taken from it is kept by the caller as the pending sign-in.
 * When the redirect arrives, its query is read into code, state and error, which are then held
 * against that pending entry to give one result or none. Nothing is stored here: the caller passes
 * in the pending entry and the current time.
 */
#include "bridge/DouyinSignIn.h"

#include "platform/System.h"
#include "support/Url.h"

#include <algorithm>
#include <map>

namespace pellora::douyin {

StartCheck checkAuthorisationURL(std::string_view url, std::string_view authHost)
{
    auto parts = system::parseURL(url);
    if (!parts || parts->scheme != "https" || parts->host != authHost)
        return {.refusal = Result{"", "-101", "授权地址不合法"}};
    std::string state = queryValue(parts->query, "state");
    if (state.empty()) return {.refusal = Result{"", "-101", "授权地址缺少 state"}};
    return {.state = state};
}

namespace {

std::string escapedForHTML(std::string_view text)
{
    // Works on one source character at a time, so the "&" of an entity just written is not escaped
    // again: "<b>" becomes "&lt;b&gt;".
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

}  // namespace

std::string queryValue(std::string_view query, std::string_view name)
{
    for (auto [pieceName, value] : url::queryPieces(query))
        if (pieceName == name) return url::percentDecodedOrAsIs(value);
    return {};
}

Redirect readRedirect(std::string_view query)
{
    std::map<std::string, std::string> parameters;
    for (auto [name, value] : url::queryPieces(query)) {
        if (name.empty()) continue;
        std::string spaced(value);
        // "+" has to become a space before decoding, or a plus sent as "%2B" would be lost too:
        // "a+b%2Bc" gives "a b+c". When decoding fails, the untouched value is stored, with its
        // "+" signs.
        std::replace(spaced.begin(), spaced.end(), '+', ' ');
        parameters[url::percentDecodedOrAsIs(name)] = url::percentDecoded(spaced).value_or(std::string(value));
    }
    auto valueOf = [&](const char* name) -> std::optional<std::string> {
        auto found = parameters.find(name);
        return found == parameters.end() ? std::nullopt : std::optional(found->second);
    };
    Redirect redirect{valueOf("code").value_or(""), valueOf("state").value_or(""), ""};
    for (const char* name : {"error_description", "error", "error_code"}) {
        if (auto value = valueOf(name)) {
            redirect.error = *value;
            break;
        }
    }
    return redirect;
}

std::string resultPage(std::string_view page, const Redirect& redirect)
{
    bool success = !redirect.code.empty() && redirect.error.empty();
    std::string title = success ? "授权完成" : "授权未完成";
    std::string message = success                    ? "请回到「佩洛拉」窗口，登录会自动继续。"
                          : !redirect.error.empty() ? "抖音返回：" + escapedForHTML(redirect.error)
                                                    : "没有拿到授权码，请回到应用重试。";
    // One pass over the page: marks inside the filled-in text stay as they are.
    constexpr std::string_view titleMark = "{{title}}", messageMark = "{{message}}";
    std::string filled;
    while (!page.empty()) {
        auto mark = page.find("{{");
        // Without a further mark, this copies the whole rest of the page and the loop ends.
        filled.append(page.substr(0, mark));
        if (mark == std::string_view::npos) break;
        page.remove_prefix(mark);
        if (page.starts_with(titleMark)) {
            filled += title;
            page.remove_prefix(titleMark.size());
        } else if (page.starts_with(messageMark)) {
            filled += message;
            page.remove_prefix(messageMark.size());
        } else {
            // An unknown mark gives up just one brace, so the loop moves on and a mark starting at
            // the next character is still found: "{{{title}}" yields "{" and then the title.
            filled += page.front();
            page.remove_prefix(1);
        }
    }
    return filled;
}

std::optional<Result> validateCallback(const std::optional<Pending>& pending, std::chrono::steady_clock::time_point now,
                                       std::string_view code, std::string_view state, std::string_view error)
{
    if (!pending || pending->state.empty()) return std::nullopt;
    // Age and state are tested before the error and the code, so a redirect that doesn't match
    // reports nothing of its own content. Exactly 300 seconds still passes.
    if (now - pending->startedAt > std::chrono::seconds(300)) return Result{"", "-103", "授权超时，请重试。"};
    if (state != pending->state) return Result{"", "-101", "授权校验失败，请重试。"};
    if (!error.empty()) {
        std::string lower(error);
        // Lowers ASCII letters only and leaves the bytes of Chinese text alone; "Access_Denied"
        // therefore counts as declined.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        bool declined = lower.find("access_denied") != std::string::npos ||
                        error.find("拒绝") != std::string_view::npos || error.find("取消") != std::string_view::npos;
        if (declined) return Result{"", "-2", ""};
        return Result{"", "-104", "抖音授权未完成：" + std::string(error)};
    }
    // Reached only without an error: a redirect carrying both an error and a code fails.
    if (!code.empty()) return Result{std::string(code), "", ""};
    return Result{"", "-105", "没有拿到授权码，请重试。"};
}

}  // namespace pellora::douyin
