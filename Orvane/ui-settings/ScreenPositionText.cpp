/*
 * Builds position phrases by asking anchoredPositions where a rectangle touches a set of screens
 * and wording the first contact it returns. The contact names its screen by key, so the screen is
 * looked up again for its name and bounds; the contact's edge picks the phrase and its offset
 * becomes a percentage of that edge. The tablet's line uses text(), while a screen's line goes
 * through localized() with the caller's language, after whatever fixes the screen has had its say.
 * Nothing is kept between calls.
 */
#include "Orvane/ui-settings/ScreenPositionText.hpp"

#include "Orvane/display/DisplayLists.hpp"
#include "Orvane/ui-settings/DisplaySettingsCopy.hpp"

#include <algorithm>
#include <cmath>

namespace orvane::ScreenPositionText {

namespace {

std::vector<AnchorScreen> anchorsOf(const std::vector<MacScreen>& screens) {
    std::vector<AnchorScreen> anchors;
    for (const MacScreen& screen : screens) {
        anchors.push_back(AnchorScreen{screen.key, screen.bounds, screen.displayID});
    }
    return anchors;
}

// The pointer aims into `screens`, so it holds only while that vector lives unchanged; with
// duplicate keys the first screen wins.
const MacScreen* screenWithKey(const std::vector<MacScreen>& screens, const std::string& key) {
    const auto found = std::find_if(screens.begin(), screens.end(),
                                    [&](const MacScreen& screen) { return screen.key == key; });
    return found != screens.end() ? &*found : nullptr;
}

} // namespace

int edgePercent(std::int64_t offset, ScreenEdge edge, const Rect& screen) {
    const double length =
        edge == ScreenEdge::left || edge == ScreenEdge::right ? screen.height : screen.width;
    // Written as a negated test so that zero, negative and NaN lengths alike return before the
    // division.
    if (!(length > 0)) {
        return 0;
    }
    // Offset 400 on the right edge of a screen 1080 high gives 37.04, so 37; an offset of -50
    // would give -5 and is clamped to 0.
    const double percent = std::round(static_cast<double>(offset) / length * 100);
    return static_cast<int>(std::clamp(percent, 0.0, 100.0));
}

std::optional<std::string> tabletLine(const std::vector<MacScreen>& screens, const Rect& tablet) {
    const std::vector<EdgeContact> contacts = anchoredPositions(anchorsOf(screens), tablet);
    if (contacts.empty()) {
        return std::nullopt;
    }
    const EdgeContact& contact = contacts.front();
    const MacScreen* screen = screenWithKey(screens, contact.key);
    if (!screen) {
        return std::nullopt;
    }
    DisplaySettingsCopy format = DisplaySettingsCopy::tabletAccessibilityValueRightOf;
    switch (contact.edge) {
    case ScreenEdge::top:
        format = DisplaySettingsCopy::tabletAccessibilityValueAbove;
        break;
    case ScreenEdge::right:
        format = DisplaySettingsCopy::tabletAccessibilityValueRightOf;
        break;
    case ScreenEdge::bottom:
        format = DisplaySettingsCopy::tabletAccessibilityValueBelow;
        break;
    case ScreenEdge::left:
        format = DisplaySettingsCopy::tabletAccessibilityValueLeftOf;
        break;
    }
    return formatCopy(
        text(format),
        {screen->name, std::int64_t{edgePercent(contact.offset, contact.edge, screen->bounds)}});
}

std::string screenLine(const MacScreen& screen, const std::vector<MacScreen>& screens,
                       std::string_view languageIdentifier) {
    if (screen.fixedReason == ScreenFixedReason::mirrored) {
        return localized(DisplaySettingsArrangement::mirrored, languageIdentifier);
    }
    if (screen.fixedReason == ScreenFixedReason::main) {
        return localized(DisplaySettingsArrangement::mainScreen, languageIdentifier);
    }
    // The screen's own entry is left out by displayID, or it could be taken for its own neighbour.
    std::vector<MacScreen> others;
    for (const MacScreen& other : screens) {
        if (other.displayID != screen.displayID) {
            others.push_back(other);
        }
    }
    const std::vector<EdgeContact> contacts = anchoredPositions(anchorsOf(others), screen.bounds);
    if (contacts.empty()) {
        return {};
    }
    const EdgeContact& contact = contacts.front();
    // Points into the local `others`, so the neighbour's name and bounds must be used before this
    // function returns.
    const MacScreen* neighbour = screenWithKey(others, contact.key);
    if (!neighbour) {
        return {};
    }
    DisplaySettingsArrangement format = DisplaySettingsArrangement::screenRightOfFormat;
    switch (contact.edge) {
    case ScreenEdge::top:
        format = DisplaySettingsArrangement::screenAboveFormat;
        break;
    case ScreenEdge::right:
        format = DisplaySettingsArrangement::screenRightOfFormat;
        break;
    case ScreenEdge::bottom:
        format = DisplaySettingsArrangement::screenBelowFormat;
        break;
    case ScreenEdge::left:
        format = DisplaySettingsArrangement::screenLeftOfFormat;
        break;
    }
    return formatCopy(localized(format, languageIdentifier),
                      {neighbour->name,
                       std::int64_t{edgePercent(contact.offset, contact.edge, neighbour->bounds)}});
}

} // namespace orvane::ScreenPositionText
