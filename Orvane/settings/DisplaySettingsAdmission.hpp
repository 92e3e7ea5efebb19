#pragma once

#include "Orvane/display/DisplayConfiguring.hpp"
#include "Orvane/display/DisplayOperationRunner.hpp"
#include "Orvane/display/PointerKeeper.hpp"
#include "Orvane/negotiation/DisplaySettingsAdmitting.hpp"
#include "Orvane/settings/MoveOverSnapshotter.hpp"
#include "Orvane/settings/OriginResolution.hpp"
#include "Orvane/settings/TabletDisplayChoicesStore.hpp"

#include <optional>

namespace orvane {

// Brings the streamed display to a connecting tablet's stored choices: resolves what can be
// applied now, changes the display through the operation runner (confirmed by reading it back)
// and writes the position the display ends up touching back into the tablet's choices, so that
// a fallback or system placement becomes an anchored position. Also moves the display on
// request with the pointer parked out of the way.
//
// Keeps nothing between calls: choices, the display's state, its modes and the screens are read
// anew each time. Nothing throws or logs here; the store logs failed writes. Main thread only;
// the reconciler runs its calls one at a time.
class DisplaySettingsAdmission final : public DisplaySettingsAdmitting {
public:
    // The width automatic text falls back on when the tablet's glass cannot be matched.
    static constexpr PixelSize todaysDefaultPoints{1280, 800};

    DisplaySettingsAdmission(const TabletDisplayChoicesStore& store, MoveOverSnapshotter& moveOver,
                             DisplayConfiguring& configurator, DisplayOperationRunner& runner,
                             PointerKeeper& pointer);

    // A portrait display that this tablet cannot be given is refused; before the refusal the
    // display is turned back to landscape, so that the tablet's reconnection meets a display it
    // can take instead of being refused again and again.
    QCoro::Task<DisplayPreparation> admit(DisplayAdmissionRequest request) override;
    QCoro::Task<std::optional<TabletPosition>> move(DisplayMoveRequest request) override;
    DisplayPreparation preparationFromReadMode(const DisplayState& state,
                                               const AppliedChoices& requested,
                                               const DisplayAdmissionRequest& request) override;
    QCoro::Task<bool> restorePrevious(PreviousDisplay previous, std::uint32_t displayID) override;

    // The tablet's record, else the move-over seeding's choices, else the defaults.
    TabletDisplayChoices storedChoices(const DisplayAdmissionRequest& request);
    // The anchored position a display in `state` touches; none for a missing anchor or when it
    // touches no screen.
    std::optional<TabletPosition> touchingPosition(const DisplayState& state, OriginSource source,
                                                   std::uint32_t displayID) const;

private:
    void writeBackTouching(const std::string& deviceID, std::uint32_t displayID, Rect rect);
    QCoro::Task<void> turnToLandscape(const DisplayAdmissionRequest& request,
                                      const DisplayState& shown, const AppliedChoices& requested);

    const TabletDisplayChoicesStore& store_;
    MoveOverSnapshotter& moveOver_;
    DisplayConfiguring& configurator_;
    DisplayOperationRunner& runner_;
    PointerKeeper& pointer_;
};

} // namespace orvane
