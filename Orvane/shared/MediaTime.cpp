#include "Orvane/shared/MediaTime.hpp"

namespace orvane {

MediaTime MediaTime::make(std::int64_t value, std::int32_t timescale) noexcept {
    if (timescale <= 0) {
        return invalid();
    }
    return MediaTime{value, timescale, Kind::numeric};
}

std::optional<std::int64_t> MediaTime::valueInTimescale(std::int32_t newTimescale) const noexcept {
    if (!isNumeric() || newTimescale <= 0) {
        return std::nullopt;
    }
    // Whole units and remainder apart, so that no intermediate product can overflow: the
    // remainder is below the old timescale, so remainder × new timescale stays below 2^62.
    const std::int64_t whole = value / timescale;
    const std::int64_t remainder = value % timescale;
    const std::int64_t magnitude = remainder < 0 ? -remainder : remainder;
    std::int64_t fraction =
        (2 * magnitude * newTimescale + timescale) / (2 * std::int64_t{timescale});
    if (remainder < 0) {
        fraction = -fraction;
    }
    std::int64_t scaled = 0;
    std::int64_t result = 0;
    if (__builtin_mul_overflow(whole, std::int64_t{newTimescale}, &scaled) ||
        __builtin_add_overflow(scaled, fraction, &result)) {
        return std::nullopt;
    }
    return result;
}

} // namespace orvane
