#pragma once

// The production permission records over the platform, and the settings links the windows
// open. This desktop has no privacy settings pane to open: the link is logged and nothing else
// happens, and the request that comes with it is what can still help the user.

#include "Orvane/shared/PrivacyAuthorization.hpp"
#include "Platform/system/PrivacyPermissions.hpp"

#include <memory>
#include <string_view>

namespace orvane {

// Both records keep the platform alive as long as a copy exists.
ScreenRecordingAuthorization
systemScreenRecordingAuthorization(std::shared_ptr<platform::PrivacyPermissions> permissions);
AccessibilityAuthorization
systemAccessibilityAuthorization(std::shared_ptr<platform::PrivacyPermissions> permissions);

// Opens a privacy settings link; here it only logs that there is no pane for it.
void openPrivacySettings(std::string_view settingsURL);

} // namespace orvane
