/*
 * Converts encode modes to text and back, the parser comparing against the switch's own texts.
 */
#include "Orvane/shared/EncodeMode.hpp"

namespace orvane {

std::string_view encodeModeText(EncodeMode mode) noexcept {
    switch (mode) {
    case EncodeMode::adaptive:
        return "adaptive";
    case EncodeMode::pinnedBitrateAdaptiveFps:
        return "pinnedBitrateAdaptiveFps";
    }
    // Reached by a value with no case above, so the result is never empty.
    return "adaptive";
}

std::optional<EncodeMode> encodeModeFromText(std::string_view text) noexcept {
    for (EncodeMode mode : allEncodeModes) {
        if (encodeModeText(mode) == text) {
            return mode;
        }
    }
    return std::nullopt;
}

} // namespace orvane
