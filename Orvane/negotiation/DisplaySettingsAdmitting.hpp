#pragma once

#include "Orvane/link/ClientProfile.hpp"
#include "Orvane/shared/AdmissionTicket.hpp"
#include "Orvane/shared/AppliedChoices.hpp"
#include "Orvane/shared/DisplayState.hpp"
#include "Orvane/shared/TabletPosition.hpp"
#include "Orvane/shared/TabletVideoPath.hpp"

#include <QCoroTask>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace orvane {

// What the display settings are asked to prepare for a connecting tablet.
struct DisplayAdmissionRequest {
    ClientProfile client;
    TabletVideoPath video;
    std::uint32_t displayID = 0;
    // Whether a video mode exists for the tall shape under the current exclusions.
    bool tallPlanExists = false;

    bool operator==(const DisplayAdmissionRequest&) const = default;
};

// The display shows the applied choices. `previous` is the state before the admission changed
// the display's mode or orientation, kept so that it can be put back; none when only the
// position changed or nothing did.
struct DisplayReady {
    AppliedChoices applied;
    std::optional<PreviousDisplay> previous;

    bool operator==(const DisplayReady&) const = default;
};
// The display could not be read, or nothing can be applied for this tablet now.
struct DisplayUnavailable {
    bool operator==(const DisplayUnavailable&) const = default;
};
// The tablet's connection was replaced while the admission ran.
struct DisplayStale {
    bool operator==(const DisplayStale&) const = default;
};
// The display shows a portrait mode this tablet cannot be given.
struct DisplayRefused {
    bool operator==(const DisplayRefused&) const = default;
};

using DisplayPreparation =
    std::variant<DisplayReady, DisplayUnavailable, DisplayStale, DisplayRefused>;

// A move of the connected tablet's display to a new position.
struct DisplayMoveRequest {
    TabletPosition position = FreshPosition{};
    AppliedChoices applied;
    std::string deviceId;
    AdmissionTicket ticket;
    std::uint32_t displayID = 0;

    bool operator==(const DisplayMoveRequest&) const = default;
};

// How the stream mode reconciler has a tablet's stored display settings applied to the streamed
// display. The display settings admission is its one implementation. Main thread only.
class DisplaySettingsAdmitting {
public:
    virtual ~DisplaySettingsAdmitting() = default;

    // Applies the tablet's stored choices to the display, confirmed by reading it back.
    virtual QCoro::Task<DisplayPreparation> admit(DisplayAdmissionRequest request) = 0;
    // The position the tablet's display ended at; none when it could not be moved.
    virtual QCoro::Task<std::optional<TabletPosition>> move(DisplayMoveRequest request) = 0;
    // What a display showing `state` amounts to for the request: ready without a previous
    // state, unavailable or refused.
    virtual DisplayPreparation preparationFromReadMode(const DisplayState& state,
                                                       const AppliedChoices& requested,
                                                       const DisplayAdmissionRequest& request) = 0;
    // Puts the display back in a previous state through the admission's display operations.
    virtual QCoro::Task<bool> restorePrevious(PreviousDisplay previous,
                                              std::uint32_t displayID) = 0;
};

} // namespace orvane
