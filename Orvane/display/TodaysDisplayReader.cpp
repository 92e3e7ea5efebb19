/*
 * Finds out which mode and position a temporary virtual display gets: it creates the display,
 * waits for it to settle, reads it, removes it and then waits for its id to leave the online list.
 * The reading has to come before the removal, because it asks the services about the live display.
 * The three kinds of error caught on the way are logged and become an absent result, but only
 * after the removal has run.
 */
#include "Orvane/display/TodaysDisplayReader.hpp"

#include "Orvane/display/DisplayConfigurator.hpp"
#include "Orvane/display/DisplayLists.hpp"
#include "Orvane/display/VirtualDisplayController.hpp"

#include <algorithm>

namespace orvane {

using platform::Clock;

TodaysDisplayReader::TodaysDisplayReader(platform::Runtime& runtime,
                                         platform::DisplayServices& services)
    : runtime_(runtime)
    , services_(services) {}

std::optional<MoveOverReading> TodaysDisplayReader::read(std::uint32_t displayID) const {
    const auto mode = services_.currentMode(displayID);
    if (!mode) {
        return std::nullopt;
    }
    const std::vector<AnchorScreen> screens = DisplayConfigurator(services_).anchorScreens(
        listDisplays(activeDisplayList(services_)), displayID);
    const auto bounds = services_.bounds(displayID);
    const auto contacts =
        anchoredPositions(screens, {bounds.x, bounds.y, bounds.width, bounds.height});
    // The position starts as fresh and is replaced only when there is a contact with another
    // screen; the first contact is the one taken.
    MoveOverReading reading{DisplayConfigurator::realMode(*mode), FreshPosition{}};
    if (!contacts.empty()) {
        reading.origin =
            AnchoredPosition{contacts.front().key, contacts.front().edge, contacts.front().offset};
    }
    return reading;
}

QCoro::Task<void> TodaysDisplayReader::waitForRemoval(std::uint32_t displayID,
                                                      platform::CancellationToken token) {
    // One deadline bounds the polling and the fallback sleep alike, so a listing that fails after
    // some polls sleeps only for the time left.
    const platform::ClockTime deadline = runtime_.now(Clock::continuous) + removalLimit;
    try {
        while (true) {
            bool listed = true;
            bool unreadable = false;
            try {
                const auto online = listDisplays(onlineDisplayList(services_));
                listed = std::find(online.begin(), online.end(), displayID) != online.end();
            } catch (const DisplayListError& error) {
                log_.error("could not list the online displays, waiting the full removal time: "
                           "%{public}s",
                           error.description());
                // A coroutine may not co_await inside a catch handler, so the handler only sets a
                // flag and the sleep follows outside it.
                unreadable = true;
            }
            if (unreadable) {
                co_await runtime_.sleep(deadline - runtime_.now(Clock::continuous),
                                        Clock::continuous, token);
                co_return;
            }
            // The list is checked before the first sleep, so a display that is already gone ends
            // the wait at once.
            if (!listed || runtime_.now(Clock::continuous) >= deadline) {
                co_return;
            }
            co_await runtime_.sleep(removalPoll, Clock::continuous, token);
        }
    } catch (const platform::CancellationError&) {
        // A cancelled task ends the wait quietly.
    }
}

QCoro::Task<std::optional<MoveOverReading>>
TodaysDisplayReader::readTodaysDisplay(platform::CancellationToken token) {
    runtime_.assertMainThread("TodaysDisplayReader::readTodaysDisplay");
    // Declared before the controller that receives it, and therefore destroyed after it.
    SystemDisplayMirroring mirroring(services_);
    VirtualDisplayController temporary(
        runtime_, services_, VirtualDisplayController::virtualDisplayClassPresent(services_),
        mirroring, false);
    std::optional<MoveOverReading> reading;
    std::string failure;
    try {
        temporary.create();
        const std::uint32_t id = co_await temporary.waitUntilSettled(token);
        reading = read(id);
    } catch (const VirtualDisplayError& error) {
        failure = error.description();
    } catch (const DisplayListError& error) {
        failure = error.description();
    } catch (const platform::CancellationError& error) {
        failure = error.description();
    }
    if (!failure.empty()) {
        log_.error("could not read today's display for the move-over: %{public}s", failure);
    }
    // Removed on both roads; when its id is known, wait until the platform has taken it away,
    // so that the streamed display with the same UUID is never created beside it.
    const std::optional<std::uint32_t> id = temporary.currentDisplayID();
    // The id above comes from the controller, not from waitUntilSettled, which yields no value
    // when it throws; a display that never settled can thus still be waited for.
    temporary.remove();
    if (id && *id != 0) {
        co_await waitForRemoval(*id, token);
    }
    // An absent reading without a failure means that the display had no current mode; that case is
    // not logged here.
    co_return failure.empty() ? reading : std::nullopt;
}

} // namespace orvane
