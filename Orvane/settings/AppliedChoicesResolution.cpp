/*
 * Turns a tablet's stored choices into a rotation, a picture size and a listed display mode. For a
 * tablet with decoder reports the rotation is settled first, because its orientation decides which
 * ladder sizes are offered, then the picture, and last the mode weighed against that picture. The
 * legacy path runs the other way: the mode comes first and the picture is fitted to its pixels.
 * Both paths choose a mode that is not an exact pinned match through the same comparison of HiDPI
 * and plain modes. An empty result means that no picture or no listed mode could be found.
 */
#include "Orvane/settings/AppliedChoicesResolution.hpp"

#include "Orvane/display/ModeCandidate.hpp"
#include "Orvane/negotiation/ModeExclusions.hpp"
#include "Orvane/negotiation/VideoModePlanner.hpp"
#include "OrvaneTransport/VideoLadder.hpp"

#include <algorithm>
#include <functional>

namespace orvane::AppliedChoicesResolution {

namespace {

using transport::WireRotation;
namespace VideoLadder = transport::VideoLadder;

// The bounds-checked access throws for an index outside the ladder, and a negative index becomes a
// huge one in the cast. Callers therefore pass a loop index, a planner's index or a stored index
// they have checked first.
PixelSize ladderSize(int index, bool portrait) {
    const auto size = VideoLadder::sizes.at(static_cast<std::size_t>(index));
    return portrait ? PixelSize{size.height, size.width} : PixelSize{size.width, size.height};
}

// Guards a stored index before it reaches ladderSize. The other users of a stored index look it up
// among the offered ones instead, which rules out the same values.
bool onLadder(int index) {
    return index >= 0 && index < static_cast<int>(VideoLadder::sizes.size());
}

// A square size counts as landscape.
bool isPortrait(PixelSize points) {
    return points.width < points.height;
}

bool isQuarterTurn(WireRotation rotation) {
    return rotation == WireRotation::rotated90 || rotation == WireRotation::rotated270;
}

// The ladder index the planner chooses within `bound` in the shape of the orientation.
std::optional<int> plannersChoice(const TabletDecoders& decoders, int frameRateCeiling,
                                  PixelSize bound, bool portrait) {
    const VideoModePlanner::Plan plan = VideoModePlanner::plan(
        decoders, bound, frameRateCeiling, portrait ? VideoShape::tall : VideoShape::wide,
        ModeExclusions{}, std::nullopt, 0);
    if (!plan.mode) {
        return std::nullopt;
    }
    return plan.mode->ladderIndex;
}

// The width a scale-2 mode is compared with before it is taken over the plain one.
using ReferenceWidth = std::function<double(const RealMode& scale2)>;

// The listed mode for a target width: the HiDPI one while its points stay below the reference
// width, else the plain one of the same points size, else the HiDPI one after all.
std::optional<RealMode> pick(double targetWidth, const ReferenceWidth& reference, bool portrait,
                             const RealModes& modes) {
    // The points size is settled first and the scale only afterwards, so both candidates below
    // show the same amount of content.
    const std::optional<PixelSize> points =
        ModeCandidate::closestListed(portrait, modes, targetWidth);
    if (!points) {
        return std::nullopt;
    }
    const std::optional<RealMode> scale2 = ModeCandidate::listedMode(*points, 2, modes);
    const std::optional<RealMode> scale1 = ModeCandidate::listedMode(*points, 1, modes);
    // The comparison is strict. Against a reference of 1920, a HiDPI mode 1280 points wide is
    // taken, while at 1920 points the plain mode wins if it is listed.
    if (scale2 && static_cast<double>(scale2->points.width) < reference(*scale2)) {
        return scale2;
    }
    if (scale1) {
        return scale1;
    }
    // Reached without a plain mode, so this is either the HiDPI mode at or above the reference
    // width, or none when the size is listed at neither scale.
    return scale2;
}

ReferenceWidth fixedReference(double width) {
    // The width is captured by value because the function outlives this call.
    return [width](const RealMode&) { return width; };
}

// A pinned mode turned to the wanted orientation: both sizes swapped when its points have the
// other one.
RealMode turned(RealMode mode, bool portrait) {
    // Points and pixels are swapped together, so the mode keeps its scale: 1280 × 800 points on
    // 2560 × 1600 pixels becomes 800 × 1280 on 1600 × 2560.
    if (isPortrait(mode.points) != portrait) {
        mode.points = {mode.points.height, mode.points.width};
        mode.backing = {mode.backing.height, mode.backing.width};
    }
    return mode;
}

} // namespace

// Works by ruling out: first tablets that cannot be told a rotation, then quarter turns without a
// tall picture. A stored standard rotation is never flagged, since nothing was lost.
Rotation resolveRotation(const AppliedChoicesRequest& request) {
    const WireRotation stored = request.choices.rotation;
    const auto* negotiated = std::get_if<NegotiatedVideoPath>(&request.video);
    if (!request.rotationChannel.isOpen() || !negotiated) {
        // A tablet that sent no display section cannot show a rotation anyway; its dropped
        // rotation is not worth a notice.
        const bool noSection =
            request.rotationChannel.closure == RotationChannel::Closure::noDisplaySection;
        return {WireRotation::standard, stored != WireRotation::standard && !noSection};
    }
    // Only a quarter turn changes the picture's shape, so other rotations need no check for a tall
    // mode.
    if (!isQuarterTurn(stored)) {
        return {stored, false};
    }
    // Both tests are needed. The first respects the current exclusions, which the second plans
    // without; the second makes sure that resolveNegotiated will find a tall picture once it sees
    // this rotation.
    if (request.tallPlanExists &&
        automaticPicture(negotiated->decoders, negotiated->frameRateCeiling, true)) {
        return {stored, false};
    }
    return {WireRotation::standard, true};
}

std::optional<PixelSize> automaticPicture(const TabletDecoders& decoders, int frameRateCeiling,
                                          bool portrait) {
    // Entry 0 is the bound that leaves every ladder size open to the planner.
    const std::optional<int> index =
        plannersChoice(decoders, frameRateCeiling, ladderSize(0, portrait), portrait);
    if (!index) {
        return std::nullopt;
    }
    return ladderSize(*index, portrait);
}

std::vector<int> offeredLadder(const TabletDecoders& decoders, int frameRateCeiling,
                               bool portrait) {
    std::vector<int> offered;
    for (int index = 0; index < static_cast<int>(VideoLadder::sizes.size()); ++index) {
        // Each size is tried as its own bound. If the planner answers index 3 for the bound of
        // index 2, then 2 is left out and 3 is judged on its own turn. No answer at all never
        // equals an index.
        if (plannersChoice(decoders, frameRateCeiling, ladderSize(index, portrait), portrait) ==
            index) {
            offered.push_back(index);
        }
    }
    return offered;
}

std::optional<AppliedChoices> resolveNegotiated(const AppliedChoicesRequest& request) {
    const auto* negotiated = std::get_if<NegotiatedVideoPath>(&request.video);
    if (!negotiated) {
        return std::nullopt;
    }
    // The rotation must come first: a refused quarter turn makes everything below landscape, even
    // though the stored choice was portrait.
    const Rotation rotation = resolveRotation(request);
    const bool portrait = isQuarterTurn(rotation.rotation);
    std::vector<int> offered =
        offeredLadder(negotiated->decoders, negotiated->frameRateCeiling, portrait);

    std::optional<PixelSize> picture;
    if (const auto* ladder = std::get_if<LadderResolution>(&request.choices.resolution)) {
        // A stored index that is not offered, including one outside the ladder, leaves the picture
        // empty and falls through to the automatic one.
        if (std::find(offered.begin(), offered.end(), ladder->index) != offered.end()) {
            picture = ladderSize(ladder->index, portrait);
        }
    }
    if (!picture) {
        picture = automaticPicture(negotiated->decoders, negotiated->frameRateCeiling, portrait);
    }
    if (!picture) {
        return std::nullopt;
    }

    const double pictureWidth = static_cast<double>(picture->width);
    std::optional<RealMode> mode;
    if (const auto* scaled = std::get_if<ScaledTextSize>(&request.choices.textSize)) {
        // The text size is a percentage of the picture's width: a picture 2560 wide at 125
        // hundredths asks for 2560 / 1.25 = 2048 points.
        mode = pick(pictureWidth / (scaled->hundredths / 100.0), fixedReference(pictureWidth),
                    portrait, request.modes);
    } else if (const auto* pinned = std::get_if<PinnedTextSize>(&request.choices.textSize)) {
        // A pinned mode is used as it stands only if exactly that mode, after turning, is listed
        // now. Otherwise just its points width survives as the target, and the scale is chosen
        // afresh.
        const RealMode wanted = turned(pinned->mode, portrait);
        if (request.modes.contains(wanted)) {
            mode = wanted;
        } else {
            mode = pick(static_cast<double>(wanted.points.width), fixedReference(pictureWidth),
                        portrait, request.modes);
        }
    } else {
        mode = pick(request.automaticPoints.targetWidth(portrait), fixedReference(pictureWidth),
                    portrait, request.modes);
    }
    if (!mode) {
        return std::nullopt;
    }
    return AppliedChoices{
        rotation.rotation,      *picture,          *mode, request.choices.position,
        rotation.couldNotApply, std::move(offered)};
}

// Works out two widths: the reference, which stands for the picture, and the target in points.
// Only a scaled text size derives the target from the reference; a pinned mode that is listed is
// returned without using either.
std::optional<RealMode> legacyMode(const AppliedChoicesRequest& request,
                                   EncoderSessionMode sessionMode) {
    const ResolutionChoice& resolution = request.choices.resolution;
    double reference = 0;
    // An index outside the ladder fails this test and ends in the last branch, where it gets the
    // same reference as an automatic resolution.
    if (const auto* ladder = std::get_if<LadderResolution>(&resolution);
        ladder && onLadder(ladder->index)) {
        reference = static_cast<double>(ladderSize(ladder->index, false).width);
    } else if (const auto* pixels = std::get_if<LegacyPixelsResolution>(&resolution)) {
        reference = static_cast<double>(pixels->pixels.width);
    } else {
        reference = static_cast<double>(fittedEncodeSize(sessionMode, {2960, 1848}).width);
    }

    double target = 0;
    if (const auto* scaled = std::get_if<ScaledTextSize>(&request.choices.textSize)) {
        // A reference of 1920 at 150 hundredths gives a target of 1280 points.
        target = reference / (scaled->hundredths / 100.0);
    } else if (const auto* pinned = std::get_if<PinnedTextSize>(&request.choices.textSize)) {
        const RealMode wanted = turned(pinned->mode, false);
        if (request.modes.contains(wanted)) {
            return wanted;
        }
        target = static_cast<double>(wanted.points.width);
    } else {
        target = request.automaticPoints.targetWidth(false);
    }

    // With an automatic resolution the picture follows the display, so the HiDPI mode is
    // weighed against the picture its own pixels would give.
    const ReferenceWidth referenceWidth =
        std::holds_alternative<AutomaticResolution>(resolution)
            ? ReferenceWidth{[sessionMode](const RealMode& scale2) {
                  return static_cast<double>(fittedEncodeSize(sessionMode, scale2.backing).width);
              }}
            : fixedReference(reference);
    // Only a truly automatic resolution is weighed by its own pixels. An index outside the ladder
    // still counts as a ladder choice here and keeps the fixed reference.
    return pick(target, referenceWidth, false, request.modes);
}

std::optional<AppliedChoices> resolveLegacy(const AppliedChoicesRequest& request,
                                            EncoderSessionMode sessionMode) {
    // For a legacy video path this answers standard, which agrees with the landscape sizes used
    // below.
    const Rotation rotation = resolveRotation(request);
    const std::optional<RealMode> mode = legacyMode(request, sessionMode);
    if (!mode) {
        return std::nullopt;
    }
    const PixelSize fitted = fittedEncodeSize(sessionMode, mode->backing);
    std::vector<int> offered;
    for (int index = 0; index < static_cast<int>(VideoLadder::sizes.size()); ++index) {
        const PixelSize size = ladderSize(index, false);
        // Both sides must fit, so a ladder size is offered only if the display's fitted picture is
        // at least as large in each direction.
        if (size.width <= fitted.width && size.height <= fitted.height) {
            offered.push_back(index);
        }
    }
    // The fitted size stands unless the stored choice replaces it; a ladder index that is not
    // offered leaves it in place.
    PixelSize picture = fitted;
    const ResolutionChoice& resolution = request.choices.resolution;
    if (const auto* ladder = std::get_if<LadderResolution>(&resolution)) {
        if (std::find(offered.begin(), offered.end(), ladder->index) != offered.end()) {
            picture = ladderSize(ladder->index, false);
        }
    } else if (const auto* pixels = std::get_if<LegacyPixelsResolution>(&resolution)) {
        picture = pixels->pixels;
    }
    return AppliedChoices{
        rotation.rotation,      picture,           *mode, request.choices.position,
        rotation.couldNotApply, std::move(offered)};
}

} // namespace orvane::AppliedChoicesResolution
