#include "Orvane/pipeline/EncoderOutputWatch.hpp"

namespace orvane {

bool EncoderOutputWatch::observe(std::uint64_t t, bool forced, std::uint64_t lastOutputMicros) {
    if (!lastCaptureMicros) {
        continuousSinceMicros = t;
        windowStartMicros = t;
        windowMicros = forced ? forcedWindowMicros : firstWindowMicros;
    } else {
        if (t > *lastCaptureMicros && t - *lastCaptureMicros > pauseMicros) {
            continuousSinceMicros = t;
        }
        if (forced) {
            windowStartMicros = t;
            windowMicros = forcedWindowMicros;
        }
    }
    lastCaptureMicros = t;

    // A window that a pause of the captures broke is not judged; the next forced keyframe
    // opens a new one.
    if (!windowStartMicros || *windowStartMicros < continuousSinceMicros) {
        return false;
    }
    if (t < *windowStartMicros || t - *windowStartMicros < windowMicros) {
        return false;
    }
    return lastOutputMicros == 0 || lastOutputMicros < *windowStartMicros;
}

} // namespace orvane
