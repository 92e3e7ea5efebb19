#pragma once

#include "Orvane/link/RotationChannel.hpp"
#include "Orvane/settings/AutomaticPoints.hpp"
#include "Orvane/shared/AppliedChoices.hpp"
#include "Orvane/shared/EncoderSessionMode.hpp"
#include "Orvane/shared/TabletDecoders.hpp"
#include "Orvane/shared/TabletDisplayChoices.hpp"
#include "Orvane/shared/TabletVideoPath.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace orvane {

// What a tablet's stored choices are resolved against: the tablet connected now and the modes
// its display lists.
struct AppliedChoicesRequest {
    TabletDisplayChoices choices;
    TabletVideoPath video;
    RotationChannel rotationChannel;
    // Whether the planner found a tall mode under the current exclusions.
    bool tallPlanExists = false;
    AutomaticPoints automaticPoints;
    RealModes modes;

    bool operator==(const AppliedChoicesRequest&) const = default;
};

// Turns stored choices into what can be applied now. Pure: no state, no logging, no failure.
// The planner's choices below are made with no exclusions, no recovery episode and the
// computer's standard rate limits.
namespace AppliedChoicesResolution {

struct Rotation {
    transport::WireRotation rotation = transport::WireRotation::standard;
    bool couldNotApply = false;

    bool operator==(const Rotation&) const = default;
};

// The rotation the tablet is told: the stored one when the tablet can be told it and, for a
// quarter turn, can be given a tall picture; otherwise standard, flagged unless the tablet sent
// no display section.
Rotation resolveRotation(const AppliedChoicesRequest& request);

// The ladder size the planner chooses for these decoders with every size allowed, turned for
// portrait; none when it has no choice.
std::optional<PixelSize> automaticPicture(const TabletDecoders& decoders, int frameRateCeiling,
                                          bool portrait);

// The ladder indices whose own size the planner chooses when it is the bound, ascending.
std::vector<int> offeredLadder(const TabletDecoders& decoders, int frameRateCeiling, bool portrait);

// For a tablet that reported its decoders; none when no picture or no listed mode fits.
std::optional<AppliedChoices> resolveNegotiated(const AppliedChoicesRequest& request);

// The display mode of a legacy tablet (always landscape); none when no listed mode fits.
std::optional<RealMode> legacyMode(const AppliedChoicesRequest& request,
                                   EncoderSessionMode sessionMode);

// For a tablet without decoder reports; none when no listed mode fits.
std::optional<AppliedChoices> resolveLegacy(const AppliedChoicesRequest& request,
                                            EncoderSessionMode sessionMode);

} // namespace AppliedChoicesResolution

} // namespace orvane
