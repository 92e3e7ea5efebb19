/*
 * Turns a stored text size and the applied choices into the values the text-size row shows. make
 * takes a scale in hundredths, stored or derived from the applied picture, and nearestStopIndex
 * rests it on a knob stop. secondLineText formats its line separately from the same two inputs, so
 * the line can show a scale that no stop matches.
 */
#include "Orvane/ui-settings/TextSizeSliderModel.hpp"

#include "Orvane/ui-settings/DisplaySettingsCopy.hpp"

#include <cmath>

namespace orvane {

TextSizeSliderModel TextSizeSliderModel::make(const TextSizeChoice& textSize,
                                              const AppliedChoices& applied) {
    TextSizeSliderModel model;
    model.isAutomatic = std::holds_alternative<AutomaticTextSize>(textSize);
    double effective = 0;
    if (const auto* scaled = std::get_if<ScaledTextSize>(&textSize)) {
        effective = scaled->hundredths;
    } else {
        // A zero point width gives a scale that is not finite, which rests on the first stop.
        effective = 100.0 * static_cast<double>(applied.picture.width) /
                    static_cast<double>(applied.mode.points.width);
    }
    // A picture 2560 wide over 1920 points gives about 133.3, which rests on stop 133 at index 3.
    model.knobStopIndex = nearestStopIndex(effective);
    model.secondLine = secondLineText(textSize, applied);
    model.applied = applied;
    return model;
}

// The strict comparison keeps the earlier stop on a tie: 187.5 is 12.5 away from both 200 and 175
// and gives index 0. With an infinite or NaN input no comparison succeeds, so index 0 stays.
int TextSizeSliderModel::nearestStopIndex(double hundredths) {
    int best = 0;
    double bestDistance = std::abs(knobStops[0] - hundredths);
    for (int index = 1; index < static_cast<int>(knobStops.size()); ++index) {
        const double distance = std::abs(knobStops[static_cast<std::size_t>(index)] - hundredths);
        if (distance < bestDistance) {
            best = index;
            bestDistance = distance;
        }
    }
    return best;
}

std::string TextSizeSliderModel::secondLineText(const TextSizeChoice& textSize,
                                                const AppliedChoices& applied) {
    const std::int64_t width = applied.mode.points.width;
    const std::int64_t height = applied.mode.points.height;
    if (std::holds_alternative<AutomaticTextSize>(textSize)) {
        return formatCopy(text(DisplaySettingsCopy::automaticLooksLikeFormat), {width, height});
    }
    const auto* scaled = std::get_if<ScaledTextSize>(&textSize);
    // The stops descend, so back() is the lower bound and front() the upper: 80 and 200 still take
    // the plain line, 210 takes the one with the factor.
    if (!scaled ||
        (scaled->hundredths >= knobStops.back() && scaled->hundredths <= knobStops.front())) {
        return formatCopy(text(DisplaySettingsCopy::looksLikeFormat), {width, height});
    }
    // Off the slider's range the factor says what the text size really is; a mode without width
    // has none.
    const double factor =
        width > 0 ? static_cast<double>(applied.picture.width) / static_cast<double>(width) : 0.0;
    return formatCopy(text(DisplaySettingsCopy::looksLikeWithScaleFormat), {width, height, factor});
}

} // namespace orvane
