#pragma once

#include "Orvane/shared/AdmissionTicket.hpp"
#include "Orvane/shared/AnchorScreen.hpp"
#include "Orvane/shared/AppliedChoices.hpp"
#include "Orvane/shared/DisplayChange.hpp"
#include "Orvane/shared/DisplayState.hpp"
#include "Orvane/shared/Geometry.hpp"
#include "Orvane/shared/ScreenEdge.hpp"
#include "Orvane/shared/TabletPosition.hpp"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace orvane {

// What else counts as a successful tablet move: the platform may settle the display slightly
// off the request along the same edge.
struct MoveAllowance {
    Point requestedOrigin;
    DisplayState start;
    Rect anchor;
    ScreenEdge edge = ScreenEdge::right;
    std::vector<Rect> screens;

    bool operator==(const MoveAllowance&) const = default;

    // None for a fresh position or one whose screen is not among `screens`.
    static std::optional<MoveAllowance> make(const TabletPosition& position, Point requestedOrigin,
                                             const DisplayState& start,
                                             const std::vector<AnchorScreen>& screens);
    // Whether the last three readings of `history` show a settled move the allowance accepts.
    bool accepts(const std::vector<DisplayState>& history) const;
};

// One change of a display's mode and optional origin, made for a tablet.
struct DisplayOperation {
    std::uint32_t displayID = 0;
    // Without a ticket the operation is never stale.
    std::optional<AdmissionTicket> ticket;
    // Carried for the watcher and the caller; the runner does not read it.
    AppliedChoices requested;
    DisplayTarget expected;
    PreviousDisplay previous;
    DisplayChange change = DisplayChange::rotation;
    std::optional<MoveAllowance> allowance;

    bool operator==(const DisplayOperation&) const = default;
};

enum class DisplayOperationFailure { modeNotListed, configurationRefused, readBackNeverMatched };

namespace display_outcome {
// Read back as expected. `inputPaused`: the runner left tablet input paused (every change but a
// position).
struct Confirmed {
    DisplayState state;
    bool inputPaused = false;
    bool operator==(const Confirmed&) const = default;
};
// Failed; the previous state was put back and confirmed; input resumed.
struct Restored {
    DisplayOperationFailure failure;
    bool operator==(const Restored&) const = default;
};
// Failed; the previous state was not confirmed either; input stays paused.
struct Unrestored {
    DisplayOperationFailure failure;
    bool operator==(const Unrestored&) const = default;
};
// The ticket's connection is no longer current; input stays paused.
struct Stale {
    bool operator==(const Stale&) const = default;
};
} // namespace display_outcome

using DisplayOperationOutcome = std::variant<display_outcome::Confirmed, display_outcome::Restored,
                                             display_outcome::Unrestored, display_outcome::Stale>;

// Told about the runner's operations, so that it can tell their own screen-change notices from
// outside edits. The runner holds it weakly. Main thread only.
class DisplayOperationWatching {
public:
    virtual ~DisplayOperationWatching() = default;
    virtual void operationWillBegin(const DisplayOperation& operation) = 0;
    // `confirmedOrigin`: the confirming reading's origin when the outcome is confirmed and the
    // operation expected an origin.
    virtual void operationDidEnd(const DisplayOperation& operation,
                                 std::optional<Point> confirmedOrigin) = 0;
    virtual void willRestore(const DisplayState& state) = 0;
};

} // namespace orvane
