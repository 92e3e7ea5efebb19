#pragma once

#include "Orvane/shared/MoveOverReading.hpp"
#include "Platform/displays/DisplayServices.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/Log.hpp"

#include <chrono>
#include <cstdint>

namespace orvane {

// Learns which mode and position the platform hands a fresh virtual display today: creates a
// temporary one with the default settings, reads it and removes it again, waiting until the
// platform no longer lists it, so that it never meets the streamed display of the same UUID.
// Logs under "MoveOver". Main thread only.
class TodaysDisplayReader final : public DisplayStateReader {
public:
    static constexpr std::chrono::seconds removalLimit{3};
    static constexpr std::chrono::milliseconds removalPoll{50};

    TodaysDisplayReader(platform::Runtime& runtime, platform::DisplayServices& services);

    QCoro::Task<std::optional<MoveOverReading>>
    readTodaysDisplay(platform::CancellationToken token = {}) override;

private:
    std::optional<MoveOverReading> read(std::uint32_t displayID) const;
    QCoro::Task<void> waitForRemoval(std::uint32_t displayID, platform::CancellationToken token);

    platform::Runtime& runtime_;
    platform::DisplayServices& services_;
    platform::Logger log_{"MoveOver"};
};

} // namespace orvane
