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

} // namespace orvane
