#include "platform/SystemLog.h"

#include <glib.h>

namespace pellora {

void systemLog(std::string_view message) noexcept
{
    // Fields with explicit lengths: no format parsing, no NUL terminator needed.
    const GLogField fields[] = {
        {"MESSAGE", message.empty() ? "" : message.data(), static_cast<gssize>(message.size())},
        {"PRIORITY", "5", -1},  // notice, as GLib maps G_LOG_LEVEL_MESSAGE
        {"GLIB_DOMAIN", "Pellora", -1},
    };
    g_log_structured_array(G_LOG_LEVEL_MESSAGE, fields, G_N_ELEMENTS(fields));
}

}  // namespace pellora
