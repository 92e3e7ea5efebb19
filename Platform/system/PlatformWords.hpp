#pragma once

// The sentences a user reads that name something of the computer the application runs on: the
// computer itself, the place where the application's icon lives, the desktop's display and
// autostart settings, its screen-capture service. Every other text is the same on every
// platform and stays with its window. One table per platform, so that a build for the other
// platform says that platform's words again; log lines never come from here.

#include <span>
#include <string_view>

namespace orvane::platform {

enum class PlatformText {
    thisComputer,               // caption under the drawn computer
    approveOnThisComputer,      // first-run step
    startHereOrInTray,          // first-run step
    alsoLivesInTray,            // first-run hint
    openAtLoginDetail,          // settings sheet
    loginNeedsApproval,         // settings sheet
    openLoginItems,             // settings sheet button
    openDisplaySettings,        // display-settings window button
    staysInDisplaySettings,     // its second line
    drawnSmallerBoth,           // display-settings hint; translated
    drawnSmallerAll,            // translated
    noTabletDrawing,            // translated
    limitedByThisComputer,      // popover facts line
    resumedAfterWake,           // notification body
    screenCaptureRequired,      // capture error
    virtualDisplaysUnsupported, // virtual display error
    identityCreateFailed,       // host identity error prefixes
    identityKeychainUnreachable,
    identityCertificateFailed,
    identityItemNotAKey, // host identity error reasons
    identityCertificateNotReadBack,
    identityNotCertificates,
    identityMissing,
    screenCaptureNeeded, // popover warning and its button
    openScreenCaptureSettings,
    noDisplaySettingsProgram, // beside a display-settings link that found nothing to open
    foldersRefused,           // main window error prefix: the folder the host refuses follows
};

// One text: English, and for the translated ones German, Spanish, French, Italian and Dutch
// (empty where the text is English only).
struct PlatformWording {
    PlatformText key;
    std::string_view en;
    std::string_view de;
    std::string_view es;
    std::string_view fr;
    std::string_view it;
    std::string_view nl;
};

// The two platforms' tables, every key once, in the order of `PlatformText`.
std::span<const PlatformWording> macWordings();
std::span<const PlatformWording> linuxWordings();

// The table of the platform this program was built for.
std::span<const PlatformWording> platformWordings();

// The English text of this platform.
std::string_view platformText(PlatformText key);

// The text for a language code ("de", "es", "fr", "it", "nl"); English for any other code and
// for a text that is not translated.
std::string_view platformText(PlatformText key, std::string_view languageCode);

} // namespace orvane::platform
