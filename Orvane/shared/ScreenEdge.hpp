#pragma once

#include <optional>
#include <string_view>

namespace orvane {

// The side of an anchor screen that a tablet display touches.
enum class ScreenEdge { top, right, bottom, left };

// "top", "right", "bottom", "left".
std::string_view screenEdgeText(ScreenEdge edge) noexcept;
std::optional<ScreenEdge> screenEdgeFromText(std::string_view text) noexcept;

} // namespace orvane
