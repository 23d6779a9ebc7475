#pragma once
// Content types of the files the loopback origin serves, chosen by suffix.

#include <optional>
#include <string_view>

namespace pellora::Mime {

// The content type for `path`; "text/plain" when no known suffix ends it.
std::string_view of(std::string_view path);

// "utf-8" for the textual types, none for the binary ones.
std::optional<std::string_view> charset(std::string_view path);

}  // namespace pellora::Mime
