/*
 * Maps the invitation's cases to their English words and back. The forward lookup is a switch,
 * with three texts taken from the platform's own wording; the reverse lookup walks the list of
 * cases and compares their texts, so a case left out of the list could still be shown but would
 * not be found from its text.
 */
#include "Orvane/ui-main/TabletAppCopy.hpp"

#include "Platform/system/PlatformWords.hpp"

namespace orvane {

const std::array<TabletAppCopy, 9>& allTabletAppCopies() {
    using C = TabletAppCopy;
    static constexpr std::array<TabletAppCopy, 9> all{
        C::sectionCaption,       C::firstRunHeadline, C::firstRunStepInstall, C::firstRunStepStart,
        C::firstRunStepApprove,  C::menuBarHint,      C::qrCaption,           C::link,
        C::qrAccessibilityLabel,
    };
    return all;
}

std::string_view text(TabletAppCopy copy) {
    switch (copy) {
    case TabletAppCopy::sectionCaption:
        return "Get the free tablet app";
    case TabletAppCopy::firstRunHeadline:
        return "Use your Android tablet as a second screen";
    case TabletAppCopy::firstRunStepInstall:
        return "Get the free Orvane app on your tablet.";
    case TabletAppCopy::firstRunStepStart:
        return platform::platformText(platform::PlatformText::startHereOrInTray);
    case TabletAppCopy::firstRunStepApprove:
        return platform::platformText(platform::PlatformText::approveOnThisComputer);
    case TabletAppCopy::menuBarHint:
        return platform::platformText(platform::PlatformText::alsoLivesInTray);
    case TabletAppCopy::qrCaption:
        return "Scan with your tablet's camera";
    case TabletAppCopy::link:
        return "Get it on Google Play";
    case TabletAppCopy::qrAccessibilityLabel:
        return "QR code for the Orvane tablet app on Google Play";
    }
    // Reached just by a value that names no case, such as one cast from an integer; the result is
    // then an empty view.
    return {};
}

// Compares bytes, so case and spaces count. If two cases had the same text, the one earlier in the
// list would be returned.
std::optional<TabletAppCopy> tabletAppCopyFromText(std::string_view value) {
    for (const auto copy : allTabletAppCopies()) {
        if (text(copy) == value) {
            return copy;
        }
    }
    return std::nullopt;
}

} // namespace orvane
