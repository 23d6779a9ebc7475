#include "services/KittenTts.h"

#include "support/DiagnosticLog.h"

namespace pellora {

void KittenTts::log(std::string_view text) noexcept
{
    diagnostic_log::appendTts(text);
}

}  // namespace pellora
