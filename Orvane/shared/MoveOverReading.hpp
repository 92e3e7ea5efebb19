#pragma once

#include "Orvane/shared/PixelSize.hpp"
#include "Orvane/shared/TabletPosition.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <optional>

namespace orvane {

// The mode and position the platform hands a fresh virtual display today.
struct MoveOverReading {
    RealMode mode;
    TabletPosition origin = FreshPosition{};

    bool operator==(const MoveOverReading&) const = default;
};

// How the move-over snapshot learns today's default display. Main thread only.
class DisplayStateReader {
public:
    virtual ~DisplayStateReader() = default;
    // Absent when it could not be read (the reader logs why).
    virtual QCoro::Task<std::optional<MoveOverReading>>
    readTodaysDisplay(platform::CancellationToken token) = 0;
};

} // namespace orvane
