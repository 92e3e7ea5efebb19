#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace orvane {

// A width and a height in whole pixels, or in points where a mode's point size is meant.
struct PixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const PixelSize&) const = default;
    auto operator<=>(const PixelSize&) const = default;

    // "2560×1600": decimal sides joined by U+00D7, no spaces.
    std::string description() const;

    // The largest size with this size's aspect that fits in `bound`, both sides even. A size
    // that already fits is only evened. Where the fit would divide by a zero side (a 0×0
    // bound, say) the result is 0×0.
    PixelSize evenAspectFit(PixelSize bound) const;
};

// One display mode: its size in points and its backing size in pixels (twice the points for a
// HiDPI mode).
struct RealMode {
    PixelSize points;
    PixelSize backing;

    bool operator==(const RealMode&) const = default;
    auto operator<=>(const RealMode&) const = default;

    // backing.width ÷ points.width, integer division: 1 plain, 2 HiDPI (0 for a zero width).
    std::int64_t scale() const;
};

// The modes one display offers.
struct RealModes {
    std::set<RealMode> listed;

    bool operator==(const RealModes&) const = default;
    bool contains(const RealMode& mode) const { return listed.contains(mode); }
};

} // namespace orvane

template <> struct std::hash<orvane::PixelSize> {
    std::size_t operator()(const orvane::PixelSize& size) const noexcept;
};

template <> struct std::hash<orvane::RealMode> {
    std::size_t operator()(const orvane::RealMode& mode) const noexcept;
};
