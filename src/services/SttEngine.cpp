#include "services/SttEngine.h"

#include "platform/Paths.h"
#include "support/DiagnosticLog.h"

namespace pellora {

void SttEngine::appendSttLog(std::string_view text) noexcept
{
    try {
        diagnostic_log::append(paths::appSupportDir() / "stt_log.txt", text);
    } catch (...) {
    }
}

}  // namespace pellora
