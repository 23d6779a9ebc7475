#include "services/KittenTts.h"

#include "platform/Paths.h"
#include "support/DiagnosticLog.h"

namespace pellora {

void KittenTts::log(std::string_view text) noexcept
{
    try {
        diagnostic_log::append(paths::appSupportDir() / "tts_log.txt", text);
    } catch (...) {
    }
}

}  // namespace pellora
