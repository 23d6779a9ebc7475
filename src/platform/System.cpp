#include "platform/System.h"

#include "platform/SystemLog.h"

#include <gio/gio.h>
#include <sys/utsname.h>

#include <fstream>

namespace pellora::system {

namespace {

// A value of os-release: KEY=value, KEY="value" or KEY='value'.
std::string osReleaseValue(const std::string& line, std::string_view key)
{
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') return {};
    std::string value = line.substr(key.size() + 1);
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
    GUri* uri = g_uri_parse(copy.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return std::nullopt;
    auto orEmpty = [](const char* part) { return std::string(part ? part : ""); };
    // GUri lower-cases the scheme; callers compare it as written.
    URLParts parts{copy.substr(0, copy.find(':')), orEmpty(g_uri_get_host(uri)), orEmpty(g_uri_get_query(uri))};
    g_uri_unref(uri);
    return parts;
}

}  // namespace pellora::system
