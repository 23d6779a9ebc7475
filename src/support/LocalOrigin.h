#pragma once
// Where the front end is served from: the loopback origin's port and the names
// the page and the web view know it by.

#include <cstdint>
#include <string>

namespace pellora::local_origin {

inline constexpr std::uint16_t port = 8443;
// The page names localhost; stored web data is keyed by this origin.
inline const std::string origin = "http://localhost:" + std::to_string(port);
inline const std::string startURL = origin + "/index.html";
// The path the Douyin sign-in redirects the browser to.
inline const std::string signInKey = "__douyin";

}  // namespace pellora::local_origin
