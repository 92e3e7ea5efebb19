#include "Orvane/shared/AnchorScreen.hpp"

namespace orvane {

std::optional<AnchorScreen> AnchorScreen::firstOverlapping(const std::vector<AnchorScreen>& screens,
                                                           const Rect& rect) {
    for (const AnchorScreen& screen : screens) {
        const Rect& b = screen.bounds;
        // Comparisons only, so that a side that is not a number never overlaps.
        if (b.minX() < b.maxX() && rect.minX() < rect.maxX() && b.minX() < rect.maxX() &&
            rect.minX() < b.maxX() && b.minY() < b.maxY() && rect.minY() < rect.maxY() &&
            b.minY() < rect.maxY() && rect.minY() < b.maxY()) {
            return screen;
        }
    }
    return std::nullopt;
}

} // namespace orvane
