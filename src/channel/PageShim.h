#pragma once
// The script injected into the page at document start: the page's entry
// points into the native side.

#include <string>
#include <string_view>

namespace pellora {

// The whole shim with the initial native state (a JSON object text) embedded
// where the page reads it as a plain object. Every message the shim posts
// carries `secret` as its member "secret"; nothing else in the page can read it.
std::string pageShimScript(std::string_view initialStateJSON, std::string_view secret);

// The documents the shim is offered to; it checks the exact origin itself.
inline constexpr const char* pageShimURLPattern = "http://localhost/*";

}  // namespace pellora
