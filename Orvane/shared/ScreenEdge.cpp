/*
 * Converts screen edges to text and back through one shared table.
 */
#include "Orvane/shared/ScreenEdge.hpp"

#include <array>

namespace orvane {

namespace {
// The order must match the enumerators of ScreenEdge, whose values serve as indexes here.
constexpr std::array<std::string_view, 4> texts{"top", "right", "bottom", "left"};
}

std::string_view screenEdgeText(ScreenEdge edge) noexcept {
    return texts[static_cast<std::size_t>(edge)];
}

std::optional<ScreenEdge> screenEdgeFromText(std::string_view text) noexcept {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) {
            return static_cast<ScreenEdge>(i);
        }
    }
    return std::nullopt;
}

} // namespace orvane
