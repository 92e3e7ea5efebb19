#pragma once

// The display-settings window's texts. `DisplaySettingsCopy` is English only; the guidance lines
// and the arrangement lines are also translated (German, Spanish, French, Italian, Dutch) and
// fall back to English. Each case is identified by its English text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane {

// The window's titles, row labels, menu items and accessibility texts.
enum class DisplaySettingsCopy {
    windowTitle,
    rememberedForThisTablet,
    connectionUSB,
    connectionWiFi,
    hintDragToMatch,
    hintDragging,
    hintTwoScreensDrag,
    hintTwoScreensDrawnSmaller,
    rotationTitle,
    rotationSubtitle,
    rotationStandard,
    rotation90,
    rotation180,
    rotation270,
    landscape,
    portraitTurnedRight,
    landscapeUpsideDown,
    portraitTurnedLeft,
    textSizeTitle,
    automatic,
    largerText,
    moreSpace,
    automaticLooksLikeFormat,
    looksLikeFormat,
    looksLikeWithScaleFormat,
    resolutionTitle,
    resolutionSubtitle,
    automaticSizeFormat,
    sizeFormat,
    openMacOSDisplaySettings,
    staysInMacOSDisplaySettings,
    tabletAccessibilityLabel,
    tabletAccessibilityValueRightOf,
    tabletAccessibilityValueLeftOf,
    tabletAccessibilityValueAbove,
    tabletAccessibilityValueBelow,
};

// The guidance lines and the no-tablet state (translated).
enum class DisplaySettingsGuidance {
    updateTablet,
    hardToRead,
    couldNotApply,
    noTabletHeader,
    noTabletDrawing,
    noTabletNote,
};

// The arrangement lines, the side menu and the screens' accessibility texts
// (translated).
enum class DisplaySettingsArrangement {
    dragTabletOrScreen,
    draggingScreen,
    movedFormat,
    undo,
    tryAgain,
    mainScreen,
    mirrored,
    moveToSide,
    aboveFormat,
    belowFormat,
    leftOfFormat,
    rightOfFormat,
    screenRightOfFormat,
    screenLeftOfFormat,
    screenAboveFormat,
    screenBelowFormat,
    drawnSmaller,
    drawnSmallerAll,
};

// Every case in declaration order.
const std::array<DisplaySettingsCopy, 36>& allDisplaySettingsCopies();
const std::array<DisplaySettingsGuidance, 6>& allDisplaySettingsGuidance();
const std::array<DisplaySettingsArrangement, 18>& allDisplaySettingsArrangement();

// The English texts.
std::string_view text(DisplaySettingsCopy copy);
std::string_view text(DisplaySettingsGuidance copy);
std::string_view text(DisplaySettingsArrangement copy);

// The case whose English text equals `text` exactly.
std::optional<DisplaySettingsCopy> displaySettingsCopyFromText(std::string_view text);
std::optional<DisplaySettingsGuidance> displaySettingsGuidanceFromText(std::string_view text);
std::optional<DisplaySettingsArrangement> displaySettingsArrangementFromText(std::string_view text);

// The text for the language of `languageIdentifier` ("de", "de-CH", "fr_CA", ...); English for
// any other language, and for an empty identifier.
std::string localized(DisplaySettingsGuidance copy, std::string_view languageIdentifier);
std::string localized(DisplaySettingsArrangement copy, std::string_view languageIdentifier);

// One argument of a text format.
using CopyArgument = std::variant<std::string, std::int64_t, double>;

// Fills a format's placeholders in order: "%@" a text, "%d" an integer, "%.2f" a number with
// two decimals, "%%" one percent sign. A placeholder without an argument stays empty.
std::string formatCopy(std::string_view format, const std::vector<CopyArgument>& arguments);

} // namespace orvane
