#pragma once

#include <cstdint>
#include <optional>

namespace orvane {

// A media timestamp as the encoder hands it out: a rational number of seconds (value divided
// by timescale), or a time that is not a number at all (invalid, indefinite, infinite).
struct MediaTime {
    enum class Kind { invalid, numeric, indefinite, positiveInfinity, negativeInfinity };

    std::int64_t value = 0;
    std::int32_t timescale = 0;
    Kind kind = Kind::invalid;

    // value / timescale seconds; invalid unless the timescale is positive.
    static MediaTime make(std::int64_t value, std::int32_t timescale) noexcept;
    static MediaTime invalid() noexcept { return {}; }

    bool isValid() const noexcept { return kind != Kind::invalid; }
    // A finite time with a positive timescale.
    bool isNumeric() const noexcept { return kind == Kind::numeric && timescale > 0; }

    // The time counted in units of 1/`newTimescale` s, rounded half away from zero and exact
    // for every 64-bit value. None when the time is not numeric, the new timescale is not
    // positive or the result does not fit in 64 bits.
    std::optional<std::int64_t> valueInTimescale(std::int32_t newTimescale) const noexcept;

    bool operator==(const MediaTime&) const = default;
};

} // namespace orvane
