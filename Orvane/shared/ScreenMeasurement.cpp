/*
 * Picks one screen from the list and derives its point density, giving nothing when the figures
 * are unusable.
 */
#include "Orvane/shared/ScreenMeasurement.hpp"

#include <cmath>

namespace orvane {

std::optional<double>
ScreenMeasurement::pointsPerMillimetre(std::uint32_t mainDisplayID,
                                       const std::vector<ScreenMeasurement>& screens,
                                       std::optional<std::uint32_t> excluding) {
    const ScreenMeasurement* chosen = nullptr;
    // An absent `excluding` differs from every id, so the main display is sought then too.
    if (excluding != mainDisplayID) {
        for (const auto& screen : screens) {
            if (screen.displayID == mainDisplayID) {
                chosen = &screen;
                break;
            }
        }
    } else {
        for (const auto& screen : screens) {
            if (screen.displayID != mainDisplayID) {
                chosen = &screen;
                break;
            }
        }
    }
    // The negated comparison also rejects a NaN width.
    if (chosen == nullptr || !(chosen->widthMillimetres > 0)) {
        return std::nullopt;
    }
    const double ratio = chosen->widthPoints / chosen->widthMillimetres;
    // 1500 points across 300 mm give 5, which passes.
    if (!std::isfinite(ratio) || ratio < 2.5 || ratio > 9) {
        return std::nullopt;
    }
    return ratio;
}

} // namespace orvane
