#pragma once
// What the page may learn about the machine, and handing URLs to the desktop.

#include <optional>
#include <string>
#include <string_view>

namespace pellora::system {

// The operating system's name and version from /etc/os-release (NAME and
// VERSION_ID, e.g. "Debian GNU/Linux 12"); "Linux" when it cannot be read.
std::string operatingSystem();

// The machine field of uname (e.g. "x86_64"); empty when unavailable.
std::string machine();

// How many processors this process may run on: the processors of its
// affinity, lowered to a cgroup's CPU limit (cpu.max of its cgroup or of any
// cgroup above it) where there is one; at least 1.
unsigned usableProcessors();

// The processors a cgroup's "cpu.max" text allows ("150000 100000" is 1.5,
// rounded up to 2); none for "max" or a text that is not one.
std::optional<unsigned> processorsAllowedBy(std::string_view cpuMax);

// Opens `url` with the desktop's default handler for its scheme, without a
// shell. False when no handler could be started.
bool openURL(const std::string& url);

struct URLParts {
    std::string scheme;  // as written
    std::string host;
    std::string query;  // still percent-encoded; empty when there is none
};

// Splits an absolute URL; none when the text is not one.
std::optional<URLParts> parseURL(std::string_view text);

}  // namespace pellora::system
