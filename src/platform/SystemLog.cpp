#include "platform/SystemLog.h"

#include <glib.h>

#include <cstdio>
#include <string>

namespace pellora {

void systemLog(std::string_view message) noexcept
{
    // Fields with explicit lengths: no format parsing, no NUL terminator needed.
    const GLogField fields[] = {
        {"MESSAGE", message.empty() ? "" : message.data(), static_cast<gssize>(message.size())},
        {"PRIORITY", "5", -1},  // notice, as GLib maps G_LOG_LEVEL_MESSAGE
        {"GLIB_DOMAIN", "Pellora", -1},
    };
    if (g_log_writer_is_journald(fileno(stderr))) {
        g_log_writer_journald(G_LOG_LEVEL_MESSAGE, fields, G_N_ELEMENTS(fields), nullptr);
        return;
    }
    // GLib's own stderr writer converts to the locale's character set, which
    // under the C locale turns every Chinese character into "?". These lines
    // go out as UTF-8 whatever the locale, in GLib's layout, in one write so
    // that lines of several threads never interleave.
    try {
        GDateTime* now = g_date_time_new_now_local();
        gchar* time = g_date_time_format(now, "%H:%M:%S.%f");  // microseconds: six digits
        std::string stamp = time ? time : "";
        g_free(time);
        g_date_time_unref(now);
        stamp.resize(stamp.size() >= 3 ? stamp.size() - 3 : 0);  // to milliseconds
        std::string line = "Pellora-Message: " + stamp + ": ";
        line.append(message).append("\n");
        std::fwrite(line.data(), 1, line.size(), stderr);
    } catch (...) {
        // Out of memory for one log line: the line is lost, nothing else.
    }
}

}  // namespace pellora
