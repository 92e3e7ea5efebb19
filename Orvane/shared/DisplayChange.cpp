/*
 * Maps each display change to its fixed text and back, with the switch as the single source for
 * both directions.
 */
#include "Orvane/shared/DisplayChange.hpp"

namespace orvane {

std::string_view displayChangeText(DisplayChange change) noexcept {
    switch (change) {
    case DisplayChange::rotation:
        return "rotation";
    case DisplayChange::textSize:
        return "text-size";
    case DisplayChange::resolution:
        return "resolution";
    case DisplayChange::position:
        return "position";
    }
    return "rotation";
}

std::optional<DisplayChange> displayChangeFromText(std::string_view text) noexcept {
    // A new kind has to join this list as well as the switch, or its text is never recognised.
    for (const auto change : {DisplayChange::rotation, DisplayChange::textSize,
                              DisplayChange::resolution, DisplayChange::position}) {
        if (displayChangeText(change) == text) {
            return change;
        }
    }
    return std::nullopt;
}

} // namespace orvane
