#pragma once
// The checks of a Douyin sign-in: the authorisation URL the page hands over,
// and the redirect that comes back to the loopback origin.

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

struct Pending {
    std::string state;
    std::chrono::steady_clock::time_point startedAt;
};

// The result of a redirect for the sign-in that was pending; none when
// nothing (or an empty state) was pending.
std::optional<Result> validateCallback(const std::optional<Pending>& pending, std::chrono::steady_clock::time_point now,
                                       std::string_view code, std::string_view state, std::string_view error);

}  // namespace pellora::douyin
