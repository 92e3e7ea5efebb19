#pragma once

#include "Orvane/shared/Geometry.hpp"

#include <optional>

namespace orvane {

// Told about screen arrangements, so that their screen-change notices are not taken for edits
// made outside the host. The arrangement runner holds its watcher weakly. Main thread only.
class ArrangementWatching {
public:
    virtual ~ArrangementWatching() = default;
    // Before a screen move changes anything.
    virtual void arrangementWillBegin() = 0;
    // Once the move has ended, confirmed or not; `origin` is where the result puts the streamed
    // display, none when it gives no place.
    virtual void arrangementDidEnd(std::optional<Point> origin) = 0;
};

} // namespace orvane
