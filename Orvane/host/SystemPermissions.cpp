/*
 * Wraps one shared platform permissions object in records of two callbacks, one reading whether
 * access is allowed now and one asking for it, and logs settings links instead of opening them.
 */
#include "Orvane/host/SystemPermissions.hpp"

#include "Platform/system/Log.hpp"

#include <string>
#include <utility>

namespace orvane {

ScreenRecordingAuthorization
systemScreenRecordingAuthorization(std::shared_ptr<platform::PrivacyPermissions> permissions) {
    return {
        .preflight = [permissions] { return permissions->screenRecordingAllowed(); },
        .requestAccess = [permissions] { permissions->requestScreenRecording(); },
    };
}

AccessibilityAuthorization
systemAccessibilityAuthorization(std::shared_ptr<platform::PrivacyPermissions> permissions) {
    return {
        .preflight = [permissions] { return permissions->accessibilityAllowed(); },
        .requestAccess = [permissions] { permissions->requestAccessibility(); },
    };
}

void openPrivacySettings(std::string_view settingsURL) {
    // A string_view need not end in a null character, so the %s gets an owned string.
    platform::Logger("SystemPermissions")
        .notice("no privacy settings pane on this desktop for %{public}s",
                std::string(settingsURL));
}

} // namespace orvane
