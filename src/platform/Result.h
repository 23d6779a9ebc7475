#pragma once
// The one way the platform layer reports how a call went: a value, or an error
// with a code and a message a person can read. Callers test it before they use
// the value; nothing throws across this layer.

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pellora {

struct Error {
    // 0 when the cause has no code of its own; else an errno value, a library's
    // code or a URL-loading code, as the call's documentation says.
    int code = 0;
    std::string message;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() &
    {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const&
    {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() &&
    {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T valueOr(T fallback) const& { return ok() ? std::get<0>(state_) : std::move(fallback); }

    const Error& error() const
    {
        assert(!ok());
        return std::get<1>(state_);
    }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Error& error() const
    {
        assert(!ok_);
        return error_;
    }

private:
    Error error_;
    bool ok_ = true;
};

// An error from an errno value, with the system's text for it after `what`.
Error errnoError(int code, std::string_view what);

}  // namespace pellora
