/*
 * Picks each service address from the environment or the built-in default, once per process.
 */
#include "support/Endpoints.h"

#include <cstdlib>

namespace pellora {

namespace {

std::string setting(const char* variable, const char* builtIn)
{
    const char* value = std::getenv(variable);
    // An empty variable counts as unset.
    return value && *value ? value : builtIn;
}

}  // namespace

const Endpoints& Endpoints::current()
{
    // The values fill the fields by position, so their order must match the struct's declaration.
    static const Endpoints endpoints{
        setting("PELLORA_CHAT_BASE_URL", PELLORA_DEFAULT_CHAT_BASE_URL),
        setting("PELLORA_USAGE_BASE_URL", PELLORA_DEFAULT_USAGE_BASE_URL),
        setting("PELLORA_DOUYIN_AUTH_HOST", PELLORA_DEFAULT_DOUYIN_AUTH_HOST),
        setting("PELLORA_VOICE_PACK_URL", PELLORA_DEFAULT_VOICE_PACK_URL),
    };
    return endpoints;
}

}  // namespace pellora
