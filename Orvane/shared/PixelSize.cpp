/*
 * Fits pixel sizes into a bound with integer arithmetic, derives a mode's scale and hashes both
 * types. Both hashes fold their fields through one order-dependent combiner, starting from seed 0.
 */
#include "Orvane/shared/PixelSize.hpp"

namespace orvane {

namespace {

std::int64_t evenDown(std::int64_t value) {
    // Clearing the lowest bit rounds an odd side down, so 1201 becomes 1200.
    return value & ~std::int64_t{1};
}

std::size_t combine(std::size_t seed, std::int64_t value) {
    return seed ^
           (std::hash<std::int64_t>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

} // namespace

std::string PixelSize::description() const {
    return std::to_string(width) + "\u00D7" + std::to_string(height);
}

PixelSize PixelSize::evenAspectFit(PixelSize bound) const {
    const std::int64_t w = width;
    const std::int64_t h = height;
    const std::int64_t boundW = bound.width;
    const std::int64_t boundH = bound.height;
    // A size within the bound is never enlarged: 801×601 becomes 800×600.
    if (w <= boundW && h <= boundH) {
        return {evenDown(w), evenDown(h)};
    }
    // Cross-multiplying compares the aspects without division. 3000×1000 in 1920×1200 gives
    // 1920000 < 3600000, so the width limits and the height becomes 1920 * 1000 / 3000 = 640.
    if (h * boundW < w * boundH) {
        return w == 0 ? PixelSize{} : PixelSize{evenDown(boundW), evenDown(boundW * h / w)};
    }
    // A zero-height size that does not fit a zero-height bound has no aspect to keep.
    return h == 0 ? PixelSize{} : PixelSize{evenDown(boundH * w / h), evenDown(boundH)};
}

std::int64_t RealMode::scale() const {
    return points.width == 0 ? 0 : backing.width / points.width;
}

} // namespace orvane

std::size_t std::hash<orvane::PixelSize>::operator()(const orvane::PixelSize& size) const noexcept {
    return orvane::combine(orvane::combine(0, size.width), size.height);
}

std::size_t std::hash<orvane::RealMode>::operator()(const orvane::RealMode& mode) const noexcept {
    std::size_t seed = orvane::combine(0, mode.points.width);
    seed = orvane::combine(seed, mode.points.height);
    seed = orvane::combine(seed, mode.backing.width);
    return orvane::combine(seed, mode.backing.height);
}
