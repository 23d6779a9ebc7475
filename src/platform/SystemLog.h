#pragma once
// The system log: a few service lines for whoever inspects the machine.

#include <string_view>

namespace pellora {

// Writes `message` unchanged (callers add the "PelloraMac: " prefix where
// their Part asks for it) as one structured GLib log record: domain
// "Pellora", level message. GLib's writer sends it to the journal when stderr
// is connected to it, else to stderr. Any thread; never fails.
void systemLog(std::string_view message) noexcept;

}  // namespace pellora
