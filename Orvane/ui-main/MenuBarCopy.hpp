#pragma once

// The popover's English texts. Each case is identified by its text; they are shown verbatim and
// never translated.

#include <array>
#include <optional>
#include <string_view>

namespace orvane {

enum class MenuBarCopy {
    appName,
    pillIdle,
    pillListening,
    pillLive,
    pillPaused,
    pillRecovering,
    pillError,
    pillNeedsPermission,
    captionNeedsPermission,
    captionWaiting,
    captionStreaming,
    tabletHeading,
    connectionHeading,
    connectionNone,
    connectionNoneDetail,
    connectionUSB,
    extendedDisplay,
    addFirstTitle,
    addFirstDetail,
    setUpTablet,
    quit,
    factsModeUnknown,
    factsLimitedByTablet,
    factsDecoderProblem,
    factsSoftware,
    factsLimitedByMac,
    factsNotConfirmed,
    factsNowFps,
    factsExhausted,
    factsTimedOut,
    factsNoCommonMode,
};

// Every case in declaration order.
const std::array<MenuBarCopy, 31>& allMenuBarCopies();

std::string_view text(MenuBarCopy copy);

// The case whose English text equals `text` exactly.
std::optional<MenuBarCopy> menuBarCopyFromText(std::string_view text);

} // namespace orvane
