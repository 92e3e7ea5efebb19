/*
 * Brings a tablet's display into the state its choices ask for and reports what the tablet can be
 * given. Admission reads the display, resolves the choices and runs an operation only if the mode
 * or origin differs; when that operation fails, the answer is rebuilt from the mode the display
 * really shows. A portrait display that the tablet cannot be given is turned to landscape and
 * refused. A move keeps the mode and changes the origin alone. Both store the edge the display
 * ends up touching, unless its anchor screen is missing.
 */
#include "Orvane/settings/DisplaySettingsAdmission.hpp"

#include "Orvane/display/DisplayLists.hpp"
#include "Orvane/display/ModeCandidate.hpp"
#include "Orvane/settings/AppliedChoicesResolution.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace orvane {

namespace {

bool isPortrait(PixelSize points) {
    return points.width < points.height;
}

// The size a display in `state` covers with a mode of `points`: turned when the platform
// rotates the display a quarter turn.
PixelSize footprint(const DisplayState& state, PixelSize points) {
    // With 1280 × 800 points, a display rotated by 90 degrees covers 800 × 1280 on the desktop.
    if (state.rotationDegrees == 90 || state.rotationDegrees == 270) {
        return {points.height, points.width};
    }
    return points;
}

Rect rectAt(Point origin, PixelSize size) {
    return {origin.x, origin.y, static_cast<double>(size.width), static_cast<double>(size.height)};
}

Rect boundsOf(const DisplayState& state) {
    return rectAt(state.origin, footprint(state, state.mode.points));
}

// Decides whether a portrait display may stay: the tablet must be able to learn of the rotation,
// and a tall plan must exist.
bool canHavePortrait(const DisplayAdmissionRequest& request) {
    return request.client.rotationChannel.isOpen() && request.tallPlanExists;
}

// When the rectangle touches several screens or edges, the first contact in the returned order
// wins.
std::optional<TabletPosition> firstTouching(const std::vector<AnchorScreen>& screens, Rect rect) {
    const std::vector<EdgeContact> contacts = anchoredPositions(screens, rect);
    if (contacts.empty()) {
        return std::nullopt;
    }
    const EdgeContact& first = contacts.front();
    return AnchoredPosition{first.key, first.edge, first.offset};
}

enum class Outcome { confirmed, failed, stale };

Outcome kindOf(const DisplayOperationOutcome& outcome) {
    if (std::holds_alternative<display_outcome::Confirmed>(outcome)) {
        return Outcome::confirmed;
    }
    if (std::holds_alternative<display_outcome::Stale>(outcome)) {
        return Outcome::stale;
    }
    // Whatever is neither confirmed nor stale counts as failed, so a new kind of outcome would
    // take the failure path in admit.
    return Outcome::failed;
}

// A listed landscape mode for a display standing in `mode` (portrait): its own sides turned when
// listed, else the closest listed landscape size at the same scale, plain, or HiDPI.
std::optional<RealMode> landscapeFor(const RealMode& mode, const RealModes& modes) {
    const RealMode turned{{mode.points.height, mode.points.width},
                          {mode.backing.height, mode.backing.width}};
    if (modes.contains(turned)) {
        return turned;
    }
    const auto points =
        ModeCandidate::closestListed(false, modes, static_cast<double>(turned.points.width));
    if (!points) {
        return std::nullopt;
    }
    // For a HiDPI mode the scales tried are 2, 1, 2 and for a plain one 1, 1, 2. The repeated try
    // is harmless, because the first listed mode ends the loop.
    for (const std::int64_t scale : {mode.scale(), std::int64_t{1}, std::int64_t{2}}) {
        if (auto listed = ModeCandidate::listedMode(*points, scale, modes)) {
            return listed;
        }
    }
    return std::nullopt;
}

} // namespace

DisplaySettingsAdmission::DisplaySettingsAdmission(const TabletDisplayChoicesStore& store,
                                                   MoveOverSnapshotter& moveOver,
                                                   DisplayConfiguring& configurator,
                                                   DisplayOperationRunner& runner,
                                                   PointerKeeper& pointer)
    : store_(store)
    , moveOver_(moveOver)
    , configurator_(configurator)
    , runner_(runner)
    , pointer_(pointer) {}

// Stored choices win. The seed is asked for only when the store has none for this device, and the
// defaults apply when there is no seed either.
TabletDisplayChoices
DisplaySettingsAdmission::storedChoices(const DisplayAdmissionRequest& request) {
    if (auto stored = store_.choices(request.client.deviceId)) {
        return std::move(*stored);
    }
    if (auto seeded = moveOver_.seedChoices(request.client.deviceId, request.video)) {
        return std::move(*seeded);
    }
    return TabletDisplayChoices{};
}

std::optional<TabletPosition>
DisplaySettingsAdmission::touchingPosition(const DisplayState& state, OriginSource source,
                                           std::uint32_t displayID) const {
    // No touching position is reported for a missing anchor, so that move answers with the
    // requested position and its anchor is not replaced.
    if (source == OriginSource::anchorMissing) {
        return std::nullopt;
    }
    return firstTouching(configurator_.anchorScreens(displayID), boundsOf(state));
}

// Stores where the display really sits, as an anchor and edge, in place of the position that was
// asked for. If the rectangle touches no screen, the stored position stays unchanged.
void DisplaySettingsAdmission::writeBackTouching(const std::string& deviceID,
                                                 std::uint32_t displayID, Rect rect) {
    const std::optional<TabletPosition> touching =
        firstTouching(configurator_.anchorScreens(displayID), rect);
    if (!touching) {
        return;
    }
    // The root is loaded here and not carried over from before an operation, so the update starts
    // from what the store holds now. It is persisted only when the update reports success.
    nlohmann::json root = store_.loadRoot();
    const auto setPosition = [&touching](TabletDisplayChoices& choices) {
        choices.position = *touching;
    };
    if (store_.update(root, deviceID, setPosition)) {
        store_.persist(root);
    }
}

// The request is taken by value so that it lives in the coroutine's frame across the waits below.
// The helper that takes references is awaited at once and relies on this.
QCoro::Task<DisplayPreparation> DisplaySettingsAdmission::admit(DisplayAdmissionRequest request) {
    const TabletDisplayChoices choices = storedChoices(request);
    // This state serves as the comparison for what must change and as the previous state handed to
    // the operation. Without it there is nothing to compare, so the display counts as unavailable.
    const std::optional<DisplayState> current = configurator_.readState(request.displayID);
    if (!current) {
        co_return DisplayUnavailable{};
    }
    const AppliedChoicesRequest resolution{
        choices,
        request.video,
        request.client.rotationChannel,
        request.tallPlanExists,
        AutomaticPoints{configurator_.measurePointsPerMillimetre(request.displayID),
                        request.client.displaySection, todaysDefaultPoints},
        configurator_.realModes(request.displayID)};
    const auto* legacy = std::get_if<LegacyVideoPath>(&request.video);
    const std::optional<AppliedChoices> applied =
        legacy ? AppliedChoicesResolution::resolveLegacy(resolution, legacy->mode)
               : AppliedChoicesResolution::resolveNegotiated(resolution);
    if (!applied) {
        // With nothing to apply, a landscape display is left alone, and so is a portrait one that
        // the tablet may have. Only a portrait display it cannot have is turned.
        if (!isPortrait(current->mode.points) || canHavePortrait(request)) {
            co_return DisplayUnavailable{};
        }
        // Nothing was resolved, so the operation carries empty choices. They must be a named
        // object, because turnToLandscape holds a reference to them while it waits.
        const AppliedChoices none{};
        co_await turnToLandscape(request, *current, none);
        co_return DisplayRefused{};
    }

    const std::string& deviceID = request.client.deviceId;
    // The origin is resolved for the size the new mode will cover, not the current one, since the
    // edge that touches an anchor depends on it.
    const PixelSize size = footprint(*current, applied->mode.points);
    const std::optional<ResolvedOrigin> target = resolveOrigin(
        applied->origin, size.width, size.height, configurator_.anchorScreens(request.displayID));
    // A stored anchor on a screen that is away now stays as it is until that screen returns.
    const bool writesBack = target && target->source != OriginSource::anchorMissing;

    // With no resolved origin the mode alone decides. Even when nothing has to change, the
    // touching edge is written back, because the stored position may name the same place
    // differently.
    if (current->mode == applied->mode && (!target || target->origin == current->origin)) {
        if (writesBack) {
            writeBackTouching(deviceID, request.displayID, rectAt(target->origin, size));
        }
        co_return DisplayReady{*applied, std::nullopt};
    }

    DisplayChange change = DisplayChange::position;
    // Orientation is tested first, since a turned display also has a different mode and would
    // otherwise pass as a text size change. From 1280 × 800 to 800 × 1280 is a rotation; to 1920 ×
    // 1200 is a text size.
    if (isPortrait(applied->mode.points) != isPortrait(current->mode.points)) {
        change = DisplayChange::rotation;
    } else if (applied->mode != current->mode) {
        change = DisplayChange::textSize;
    }
    DisplayOperation operation{
        request.displayID,
        request.client.admission,
        *applied,
        DisplayTarget{applied->mode, target ? std::optional<Point>{target->origin} : std::nullopt},
        PreviousDisplay{*current},
        change,
        std::nullopt};
    const DisplayOperationOutcome outcome = co_await runner_.run(std::move(operation));
    switch (kindOf(outcome)) {
    case Outcome::confirmed: {
        const DisplayState& state = std::get<display_outcome::Confirmed>(outcome).state;
        // The confirmed state is used and not the target, so the stored edge matches where the
        // display came to rest.
        if (writesBack) {
            writeBackTouching(deviceID, request.displayID, boundsOf(state));
        }
        std::optional<PreviousDisplay> previous;
        // A previous display is handed back only if the mode changed; after a mere move there is
        // no earlier mode to return to.
        if (change != DisplayChange::position) {
            previous = PreviousDisplay{*current};
        }
        co_return DisplayReady{*applied, std::move(previous)};
    }
    // A stale outcome ends here without reading the display or trying a fallback.
    case Outcome::stale:
        co_return DisplayStale{};
    case Outcome::failed:
        break;
    }
    // After a failure the display may show the old mode, the new one or another, so it is read
    // again. The state from before the operation stands in when that read gives nothing.
    const DisplayState shown = configurator_.readState(request.displayID).value_or(*current);
    DisplayPreparation preparation = preparationFromReadMode(shown, *applied, request);
    // The refusal stands even if the turn succeeds; this attempt does not go on to a landscape
    // picture.
    if (std::holds_alternative<DisplayRefused>(preparation)) {
        co_await turnToLandscape(request, shown, *applied);
    }
    co_return preparation;
}

// Accepts the mode the display shows and fits the rest to it: the picture is worked out anew, and
// the rotation is made to agree with the display's orientation.
DisplayPreparation
DisplaySettingsAdmission::preparationFromReadMode(const DisplayState& state,
                                                  const AppliedChoices& requested,
                                                  const DisplayAdmissionRequest& request) {
    const bool portrait = isPortrait(state.mode.points);
    if (portrait && !canHavePortrait(request)) {
        return DisplayRefused{};
    }
    std::optional<PixelSize> picture;
    if (const auto* legacy = std::get_if<LegacyVideoPath>(&request.video)) {
        picture = fittedEncodeSize(legacy->mode, state.mode.backing);
    } else {
        // This access throws if the path is not a negotiated one, so a further kind of video path
        // would need its own branch here.
        const auto& negotiated = std::get<NegotiatedVideoPath>(request.video);
        picture = AppliedChoicesResolution::automaticPicture(negotiated.decoders,
                                                             negotiated.frameRateCeiling, portrait);
    }
    if (!picture) {
        return DisplayUnavailable{};
    }
    transport::WireRotation rotation = transport::WireRotation::standard;
    // A portrait display needs a quarter turn. The requested one is kept if portrait was asked
    // for; otherwise it is 90 degrees. A landscape display gets standard, whatever was requested.
    if (portrait) {
        rotation = isPortrait(requested.mode.points) ? requested.rotation
                                                     : transport::WireRotation::rotated90;
    }
    // The flag is set because the requested choices did not take effect as asked. The offered
    // ladder is carried over unchanged from the request.
    return DisplayReady{AppliedChoices{rotation, *picture, state.mode, requested.origin, true,
                                       requested.offeredLadderIndices},
                        std::nullopt};
}

QCoro::Task<void> DisplaySettingsAdmission::turnToLandscape(const DisplayAdmissionRequest& request,
                                                            const DisplayState& shown,
                                                            const AppliedChoices& requested) {
    const std::optional<RealMode> landscape =
        landscapeFor(shown.mode, configurator_.realModes(request.displayID));
    // When no landscape mode is listed the display stays in portrait, and the caller refuses it
    // all the same.
    if (!landscape) {
        co_return;
    }
    DisplayOperation operation{request.displayID,
                               request.client.admission,
                               requested,
                               DisplayTarget{*landscape, std::nullopt},
                               PreviousDisplay{shown},
                               DisplayChange::rotation,
                               std::nullopt};
    // The target has no origin, and the outcome is dropped because the callers answer with a
    // refusal either way.
    co_await runner_.run(std::move(operation));
}

// Answers with the position the display touches afterwards, or with the requested one if it
// touches nothing or its anchor is missing. None means that the state could not be read, the
// position could not be resolved or the operation was not confirmed.
QCoro::Task<std::optional<TabletPosition>>
DisplaySettingsAdmission::move(DisplayMoveRequest request) {
    const std::optional<DisplayState> start = configurator_.readState(request.displayID);
    if (!start) {
        co_return std::nullopt;
    }
    const PixelSize size = footprint(*start, start->mode.points);
    const std::vector<AnchorScreen> screens = configurator_.anchorScreens(request.displayID);
    const std::optional<ResolvedOrigin> resolved =
        resolveOrigin(request.position, size.width, size.height, screens);
    if (!resolved) {
        co_return std::nullopt;
    }
    const bool writesBack = resolved->source != OriginSource::anchorMissing;

    // The display is already there, so no operation runs and the pointer is left alone. The stored
    // edge may still change, for example when the same origin was asked for through another
    // anchor.
    if (resolved->origin == start->origin) {
        if (writesBack) {
            writeBackTouching(request.deviceId, request.displayID, rectAt(resolved->origin, size));
        }
        co_return touchingPosition(*start, resolved->source, request.displayID)
            .value_or(request.position);
    }

    DisplayOperation operation{
        request.displayID,
        request.ticket,
        request.applied,
        DisplayTarget{start->mode, resolved->origin},
        PreviousDisplay{*start},
        DisplayChange::position,
        MoveAllowance::make(request.position, resolved->origin, *start, screens)};
    std::vector<Rect> parking;
    for (const AnchorScreen& screen : screens) {
        parking.push_back(screen.bounds);
    }
    // The pointer is parked before the operation, using the display's old rectangle, and restored
    // straight after it. No return may come between the two, or the pointer would stay parked.
    const std::optional<ParkedPointer> parked =
        pointer_.park({{request.displayID, rectAt(start->origin, size)}}, parking);
    const DisplayOperationOutcome outcome = co_await runner_.run(std::move(operation));
    // Read after every outcome, because the pointer is restored by where the display is now, even
    // when the move failed. An unreadable display is passed on as no rectangle.
    const std::optional<DisplayState> after = configurator_.readState(request.displayID);
    pointer_.restore(parked, after ? std::optional<Rect>{boundsOf(*after)} : std::nullopt);

    const auto* confirmed = std::get_if<display_outcome::Confirmed>(&outcome);
    if (!confirmed) {
        co_return std::nullopt;
    }
    if (writesBack) {
        writeBackTouching(request.deviceId, request.displayID, boundsOf(confirmed->state));
    }
    co_return touchingPosition(confirmed->state, resolved->source, request.displayID)
        .value_or(request.position);
}

QCoro::Task<bool> DisplaySettingsAdmission::restorePrevious(PreviousDisplay previous,
                                                            std::uint32_t displayID) {
    co_return co_await runner_.restorePrevious(std::move(previous), displayID);
}

} // namespace orvane
