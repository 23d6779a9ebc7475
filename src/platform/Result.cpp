/*
 * Builds an Error from an errno value, putting the caller's words before the system's text.
 */
#include "platform/Result.h"

#include <cstring>

namespace pellora {

Error errnoError(int code, std::string_view what)
{
    std::string message(what);
    if (!message.empty()) message += ": ";
    char buffer[256] = {};
    // The GNU variant returns the text, which need not lie in `buffer`.
    message += strerror_r(code, buffer, sizeof buffer);
    return {code, std::move(message)};
}

}  // namespace pellora
