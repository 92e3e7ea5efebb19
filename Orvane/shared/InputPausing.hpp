#pragma once

namespace orvane {

// How display changes hold the tablet's input back: `pause` stops taking input and releases
// whatever is held; `resume` takes input again. Pauses do not nest: the first resume ends one.
// Main thread only.
class InputPausing {
public:
    virtual ~InputPausing() = default;
    virtual void pause() = 0;
    virtual void resume() = 0;
};

} // namespace orvane
