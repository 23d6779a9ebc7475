#include "services/SttEngine.h"

#include "support/DiagnosticLog.h"

namespace pellora {

void SttEngine::appendSttLog(std::string_view text) noexcept
{
    diagnostic_log::appendStt(text);
}

}  // namespace pellora
