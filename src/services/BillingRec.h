#pragma once
// One usage record, `BillingMeter::Rec`: a kind, whole seconds and the
// consumption id. Its own header because both the meter and the upload
// client speak in it.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace pellora {

struct BillingRec {
    std::string kind;  // "asr" or "tts"
    std::int64_t secs = 0;  // above 0: 1 to 300 for one measurement, a kind's sum in a batch
    std::string id;  // consumption id

    // A record from one stored object {"k", "s", "id"}; nothing when any member is missing or out of shape.
    static std::optional<BillingRec> parse(const nlohmann::json& object);

    bool operator==(const BillingRec&) const = default;
};

}  // namespace pellora
