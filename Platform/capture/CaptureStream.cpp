/*
 * A ratio of 1 to 1 turns 500 ticks into 500 nanoseconds.
 */
#include "Platform/capture/CaptureStream.hpp"

namespace orvane::platform {

HostTimebase hostTimebase() noexcept {
    return {1, 1};
}

} // namespace orvane::platform
