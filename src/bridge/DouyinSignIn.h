#pragma once
// The checks of a Douyin sign-in: the authorisation URL the page hands over,
// and the redirect that comes back to the loopback origin with the page the
// browser shows for it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::douyin {

// What "douyin_result" carries: the code on success, else an error code and a message.
struct Result {
    std::string code;
    std::string error;
    std::string message;
    bool operator==(const Result&) const = default;
};

// The pending sign-in's state value, or the result that refuses the URL.
struct StartCheck {
    std::optional<std::string> state;
    std::optional<Result> refusal;
};

// An https URL on exactly `authHost` with a non-empty "state" parameter.
StartCheck checkAuthorisationURL(std::string_view url, std::string_view authHost);

// The value of the first parameter named `name` (compared undecoded),
// percent-decoded when it decodes; no "+" replacement. Empty when absent.
std::string queryValue(std::string_view query, std::string_view name);

// What the redirect to the origin brought back: "code", "state" and the first
// of "error_description", "error" and "error_code" that the query holds
// (presence decides: an empty "error_description" hides an "error").
struct Redirect {
    std::string code;
    std::string state;
    std::string error;
    bool operator==(const Redirect&) const = default;
};

// Reads the redirect's query as the browser sends a form: names and values
// percent-decoded, and in values "+" is a space (unlike in the authorisation
// URL, see queryValue); a part that does not decode stays as received. A
// later parameter of the same name replaces an earlier one.
Redirect readRedirect(std::string_view query);

// The file in the resource folder that holds the page the browser shows after
// the redirect, with the marks {{title}} and {{message}}.
inline constexpr const char* resultPageResource = "douyin-result.html";

// That page filled in for `redirect`: "授权完成" when it brought a code and no
// error, else "授权未完成" with Douyin's error, escaped for HTML, or a hint.
std::string resultPage(std::string_view page, const Redirect& redirect);

struct Pending {
    std::string state;
    std::chrono::steady_clock::time_point startedAt;
};

// The result of a redirect for the sign-in that was pending; none when
// nothing (or an empty state) was pending.
std::optional<Result> validateCallback(const std::optional<Pending>& pending, std::chrono::steady_clock::time_point now,
                                       std::string_view code, std::string_view state, std::string_view error);

}  // namespace pellora::douyin
