#pragma once

#include "Orvane/shared/PixelSize.hpp"
#include "Orvane/shared/TabletPosition.hpp"
#include "OrvaneTransport/WireEnums.hpp"

#include <variant>

namespace orvane {

// Text size as the ratio of picture pixels to display points along a side, in hundredths.
struct ScaledTextSize {
    int hundredths = 100;
    bool operator==(const ScaledTextSize&) const = default;
};

// One display mode held exactly as chosen (taken over from the system).
struct PinnedTextSize {
    RealMode mode;
    bool operator==(const PinnedTextSize&) const = default;
};

// Follows the tablet's physical size.
struct AutomaticTextSize {
    bool operator==(const AutomaticTextSize&) const = default;
};

using TextSizeChoice = std::variant<ScaledTextSize, PinnedTextSize, AutomaticTextSize>;

// An index into the eight-step video ladder (0 to 7).
struct LadderResolution {
    int index = 0;
    bool operator==(const LadderResolution&) const = default;
};

// An explicit picture size instead of a ladder step.
struct LegacyPixelsResolution {
    PixelSize pixels;
    bool operator==(const LegacyPixelsResolution&) const = default;
};

// Chosen from the tablet's decoders.
struct AutomaticResolution {
    bool operator==(const AutomaticResolution&) const = default;
};

using ResolutionChoice =
    std::variant<LadderResolution, LegacyPixelsResolution, AutomaticResolution>;

// What one tablet keeps: its rotation, text size, picture size and place among the screens.
// The defaults are what a tablet without a stored record has.
struct TabletDisplayChoices {
    transport::WireRotation rotation = transport::WireRotation::standard;
    TextSizeChoice textSize = AutomaticTextSize{};
    ResolutionChoice resolution = AutomaticResolution{};
    TabletPosition position = FreshPosition{};

    bool operator==(const TabletDisplayChoices&) const = default;
};

} // namespace orvane
