#pragma once
// The system log: a few service lines for whoever inspects the machine.

#include <string_view>

namespace pellora {

// Writes `message` unchanged (callers add the "PelloraMac: " prefix where
// they need it) as one log record of domain "Pellora", level message: to the
// journal when stderr is connected to it, else as one UTF-8 line on stderr in
// GLib's layout ("Pellora-Message: 12:34:56.789: ..."), whatever the locale.
// Any thread; never fails.
void systemLog(std::string_view message) noexcept;

}  // namespace pellora
