/*
 * Reads facts about the machine from system files and calls, and passes URLs to GLib for opening
 * or splitting. The processor count combines two sources: the affinity mask gives a number, and
 * the CPU limits found on the way up the cgroup tree can only lower it. Values that cannot be read
 * turn into a fallback or an empty result, not an exception.
 */
#include "platform/System.h"

#include "platform/SystemLog.h"

#include <gio/gio.h>
#include <sched.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pellora::system {

namespace {

// A value of os-release: KEY=value, KEY="value" or KEY='value'.
std::string osReleaseValue(const std::string& line, std::string_view key)
{
    // The "=" must follow the key at once, so that "NAME" does not match a line such as
    // "NAME_X=y".
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') return {};
    std::string value = line.substr(key.size() + 1);
    // Quotes go only as a matching pair; the size check keeps a lone quote from counting as both
    // ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

std::string operatingSystem()
{
    std::ifstream file("/etc/os-release");
    std::string name, version;
    for (std::string line; std::getline(file, line);) {
        if (auto value = osReleaseValue(line, "NAME"); !value.empty()) name = value;
        if (auto value = osReleaseValue(line, "VERSION_ID"); !value.empty()) version = value;
    }
    if (name.empty()) return "Linux";
    return version.empty() ? name : name + " " + version;
}

std::string machine()
{
    utsname info{};
    if (uname(&info) != 0) return {};
    return info.machine;
}

std::optional<unsigned> processorsAllowedBy(std::string_view cpuMax)
{
    std::istringstream in{std::string(cpuMax)};
    std::string quota, period;
    // The text is a quota and a period; "max 100000" means no limit.
    if (!(in >> quota >> period) || quota == "max") return std::nullopt;
    auto number = [](const std::string& text) -> std::optional<unsigned long long> {
        unsigned long long value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole word must be a number, so "100x" is refused, and so is zero, which as a period
        // would divide by zero below.
        if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
        return value;
    };
    auto q = number(quota), p = number(period);
    if (!q || !p) return std::nullopt;
    // Rounds up: 150000 and 100000 give 249999 / 100000 = 2, while 50000 and 100000 give 149999 /
    // 100000 = 1.
    return static_cast<unsigned>(std::max<unsigned long long>(1, (*q + *p - 1) / *p));
}

namespace {

// The CPU limit of the cgroup (v2) this process belongs to, the tightest of it
// and every cgroup above it; none where no limit is set or there is no cgroup v2.
std::optional<unsigned> cgroupProcessorLimit()
{
    std::ifstream membership("/proc/self/cgroup");
    std::string relative;
    // The version 2 entry is the one that starts with "0::"; the rest of that line is the cgroup's
    // path.
    for (std::string line; std::getline(membership, line);)
        if (line.starts_with("0::")) relative = line.substr(3);
    if (relative.empty()) return std::nullopt;
    std::optional<unsigned> tightest;
    const std::filesystem::path root = "/sys/fs/cgroup";
    // The leading slash must go, or joining would discard `root`. "/a/b" is visited as "a/b", "a"
    // and then the empty path, which stands for the root itself and ends the loop after its turn.
    for (std::filesystem::path group = std::filesystem::path(relative).relative_path();; group = group.parent_path()) {
        std::ifstream file(root / group / "cpu.max");
        std::string text;
        // A group without a readable cpu.max sets no limit and is passed over.
        if (std::getline(file, text))
            if (auto allowed = processorsAllowedBy(text)) tightest = std::min(tightest.value_or(*allowed), *allowed);
        if (group.empty()) break;
    }
    return tightest;
}

}  // namespace

unsigned usableProcessors()
{
    unsigned count = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    // When the mask cannot be read the count stays 0 and becomes 1 below.
    if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
    if (count == 0) count = 1;
    if (auto limit = cgroupProcessorLimit()) count = std::min(count, *limit);
    return count;
}

bool openURL(const std::string& url)
{
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return true;
    systemLog(std::string("PelloraMac: 无法打开链接：") + (error ? error->message : ""));
    g_clear_error(&error);
    return false;
}

std::optional<URLParts> parseURL(std::string_view text)
{
    std::string copy(text);
    // This flag keeps percent escapes as they are; without it "%26" in a query would turn into "&"
    // and look like a separator.
    GUri* uri = g_uri_parse(copy.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return std::nullopt;
    auto orEmpty = [](const char* part) { return std::string(part ? part : ""); };
    // GUri lower-cases the scheme; callers compare it as written.
    URLParts parts{copy.substr(0, copy.find(':')), orEmpty(g_uri_get_host(uri)), orEmpty(g_uri_get_query(uri))};
    // The parts are copies by now, so the parsed URI can go.
    g_uri_unref(uri);
    return parts;
}

}  // namespace pellora::system
