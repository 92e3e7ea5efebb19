/*
 * Turns the host's state into display values without drawing anything. The status word and the
 * warnings are worked out afresh on each call, so a caller has to ask again after the state
 * changes. A warning carries its remedy as a closure to be run later.
 */
#include "Orvane/ui-main/HostControls.hpp"

#include "Orvane/shared/Translations.hpp"
#include "Platform/system/PlatformWords.hpp"

namespace orvane {

HostStatusWord hostStatusWord(HostServingState servingState, const HostStatusSummary& summary) {
    // The serving state comes first: asleep, recovering and failed decide the word whatever the
    // summary says. Idle and streaming leave the choice to the summary, so a streaming host with a
    // Listening summary still shows "Listening for a signal…".
    switch (servingState) {
    case HostServingState::pausedAsleep:
        return {"Paused (asleep)", BrandPalette::textSecondary};
    case HostServingState::recovering:
        return {"Recovering…", BrandPalette::accent};
    case HostServingState::failed:
        return {"Recovery failed", BrandPalette::danger};
    case HostServingState::idle:
    case HostServingState::streaming:
        break;
    }
    if (std::holds_alternative<HostStatusSummary::Idle>(summary.value)) {
        return {"Idle", BrandPalette::textSecondary};
    }
    if (std::holds_alternative<HostStatusSummary::Listening>(summary.value)) {
        return {"Listening for a signal…", BrandPalette::accent};
    }
    if (std::holds_alternative<HostStatusSummary::Streaming>(summary.value)) {
        return {"Streaming", BrandPalette::accent};
    }
    // Any summary other than the three above ends up here.
    return {"Error", BrandPalette::danger};
}

std::vector<HostPermissionWarning> permissionWarnings(const HostStateModel& model,
                                                      platform::ApplicationShell& shell) {
    std::vector<HostPermissionWarning> warnings;
    if (model.permission() == ScreenRecordingStatus::notGranted) {
        // The request is copied into the closure, so `fix` does not need the model any more. The
        // shell is captured by reference and must outlive the warning.
        auto request = model.authorization().requestAccess;
        warnings.push_back(
            {"screenRecording",
             std::string(platform::platformText(platform::PlatformText::screenCaptureNeeded)),
             std::string(platform::platformText(platform::PlatformText::openScreenCaptureSettings)),
             [request, &shell] {
                 // The request may be empty; the settings page is opened either way.
                 if (request) {
                     request();
                 }
                 shell.openUrl(std::string(ScreenRecordingAuthorization::settingsURL));
             }});
    }
    // Touch control matters during a stream, so a missing permission is not reported in other
    // states.
    if (model.servingState() == HostServingState::streaming &&
        model.inputPermission() == AccessibilityStatus::notGranted) {
        auto request = model.inputAuthorization().requestAccess;
        warnings.push_back({"accessibility",
                            "To control this screen by touch, allow Orvane under Accessibility.",
                            "Open Accessibility Settings…", [request, &shell] {
                                if (request) {
                                    request();
                                }
                                shell.openUrl(std::string(AccessibilityAuthorization::settingsURL));
                            }});
    }
    return warnings;
}

std::string restartTitle() {
    return translatedForDesktop(Translations::restartTitle(), Translations::restartTitleEnglish);
}

} // namespace orvane
