#pragma once

#include <optional>
#include <string_view>

namespace orvane {

// The kind of a display change, as the display operations and the timing lines name it.
enum class DisplayChange { rotation, textSize, resolution, position };

// "rotation", "text-size", "resolution", "position".
std::string_view displayChangeText(DisplayChange change) noexcept;
// The kind with exactly that text; none for any other text.
std::optional<DisplayChange> displayChangeFromText(std::string_view text) noexcept;

} // namespace orvane
