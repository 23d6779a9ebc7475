#include "bridge/DouyinSignIn.h"

#include "platform/System.h"
#include "support/Url.h"

#include <algorithm>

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

std::string queryValue(std::string_view query, std::string_view name)
{
    while (!query.empty()) {
        auto cut = query.find('&');
        std::string_view piece = query.substr(0, cut);
        query.remove_prefix(cut == std::string_view::npos ? query.size() : cut + 1);
        auto equals = piece.find('=');
        if (piece.empty() || piece.substr(0, equals) != name) continue;
        std::string_view value = equals == std::string_view::npos ? "" : piece.substr(equals + 1);
        return url::percentDecoded(value).value_or(std::string(value));
    }
    return {};
}

std::optional<Result> validateCallback(const std::optional<Pending>& pending, std::chrono::steady_clock::time_point now,
                                       std::string_view code, std::string_view state, std::string_view error)
{
    if (!pending || pending->state.empty()) return std::nullopt;
    if (now - pending->startedAt > std::chrono::seconds(300)) return Result{"", "-103", "授权超时，请重试。"};
    if (state != pending->state) return Result{"", "-101", "授权校验失败，请重试。"};
    if (!error.empty()) {
        std::string lower(error);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        bool declined = lower.find("access_denied") != std::string::npos ||
                        error.find("拒绝") != std::string_view::npos || error.find("取消") != std::string_view::npos;
        if (declined) return Result{"", "-2", ""};
        return Result{"", "-104", "抖音授权未完成：" + std::string(error)};
    }
    if (!code.empty()) return Result{std::string(code), "", ""};
    return Result{"", "-105", "没有拿到授权码，请重试。"};
}

}  // namespace pellora::douyin
