#pragma once
// The four addresses of the outside services. Each has a default chosen when
// the application is built and can be overridden by an environment variable.

#include <string>

namespace pellora {

struct Endpoints {
    std::string chatBaseUrl;     // PELLORA_CHAT_BASE_URL: chat-completion service
    std::string usageBaseUrl;    // PELLORA_USAGE_BASE_URL: vendor backend (usage uploads)
    std::string douyinAuthHost;  // PELLORA_DOUYIN_AUTH_HOST: Douyin authorisation host
    std::string voicePackUrl;    // PELLORA_VOICE_PACK_URL: built-in voice-pack address

    // Read once, at the first call.
    static const Endpoints& current();
};

}  // namespace pellora
