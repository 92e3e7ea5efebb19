#pragma once

// What the status label, the error slot and the permission warnings show, as plain values of the
// host state: the popover and the main window draw them each in their own way.

#include "Orvane/host/HostStateModel.hpp"
#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Platform/shell/ApplicationShell.hpp"

#include <functional>
#include <string>
#include <vector>

namespace orvane {

struct HostStatusWord {
    std::string word;
    ColorToken dot;
};

// "Paused (asleep)", "Recovering…", "Recovery failed", then by the summary "Idle", "Listening for
// a signal…", "Streaming", "Error"; the word is shown as given, never translated.
HostStatusWord hostStatusWord(HostServingState servingState, const HostStatusSummary& summary);

struct HostPermissionWarning {
    std::string id;
    std::string message;
    std::string actionTitle;
    // Asks for the permission, then opens its page of the desktop's settings.
    std::function<void()> fix;
};

// The warnings for the host's state now, in display order: Screen Recording when it is missing;
// Accessibility when it is missing while streaming.
std::vector<HostPermissionWarning> permissionWarnings(const HostStateModel& model,
                                                      platform::ApplicationShell& shell);

// "Restart Orvane" in the desktop's language.
std::string restartTitle();

} // namespace orvane
