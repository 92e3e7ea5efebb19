#pragma once

// The popover's status in words: the pill beside the title, the caption under the power
// control, and the one-line facts about the connected tablet's video. Pure functions of the host
// state, recomputed at every evaluation.

#include "Orvane/host/HostServingState.hpp"
#include "Orvane/host/HostStateModel.hpp"
#include "Orvane/shared/PrivacyAuthorization.hpp"
#include "Orvane/shared/TabletDecoderFacts.hpp"
#include "Orvane/ui-main/MenuBarCopy.hpp"
#include "OrvaneTransport/EffectiveMode.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

enum class PillTone { quiet, active, warning, error };

struct StatusPill {
    MenuBarCopy word = MenuBarCopy::pillIdle;
    PillTone tone = PillTone::quiet;
    bool operator==(const StatusPill&) const = default;
};

struct PopoverStatus {
    ScreenRecordingStatus permission = ScreenRecordingStatus::granted;
    HostServingState servingState = HostServingState::idle;
    HostStatusSummary summary;
    std::optional<std::string> connectedTabletName;
    std::optional<std::string> pairedTabletName;

    StatusPill pill() const;
    // None where the popover shows the serving state's own word instead.
    std::optional<MenuBarCopy> caption() const;
};

// "H.264 · 1920 × 1200 · 60 fps"; "Video mode unknown" for an unknown codec or ladder index.
std::string videoModeSummary(const transport::EffectiveMode& mode);

// The facts line under the tablet modules, or none. `languageCode` chooses the translation of
// the not-confirmed line.
std::optional<std::string> tabletFactsLine(const std::optional<TabletDecoderFacts>& facts,
                                           std::optional<int> deliveryFramesPerSecond,
                                           std::string_view languageCode);

} // namespace orvane
