#pragma once
// The offline neural voice. For now only its diagnostic log.

#include <string_view>

namespace pellora {

class KittenTts {
public:
    // Appends one line to the speech-output log "tts_log.txt" in the
    // application-support folder. Any thread; never fails towards the caller.
    static void log(std::string_view text) noexcept;
};

}  // namespace pellora
