#pragma once
// On-device speech recognition. For now only its diagnostic log.

#include <string_view>

namespace pellora {

class SttEngine {
public:
    // Appends one line to the shared diagnostic log "stt_log.txt" in the
    // application-support folder. Any thread; never fails towards the caller.
    static void appendSttLog(std::string_view text) noexcept;
};

}  // namespace pellora
