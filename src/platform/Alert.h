#pragma once
// Modal alerts: the call returns when the user has answered.

#include <string>
#include <vector>

namespace pellora {

struct AlertParams {
    enum class Style { informational, critical } style = Style::informational;
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;  // first is the default
};

// Shows the alert over the application's window and waits for an answer:
// the index of the button chosen, or -1 when the alert was dismissed otherwise.
int runModalAlert(const AlertParams& params);

// The application's about box.
void showAboutPanel(const std::string& name, const std::string& version);

}  // namespace pellora
