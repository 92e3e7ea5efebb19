#pragma once

// What the text-size row is drawn from: the automatic switch, the knob stop of the slider and the
// line under it, computed from the stored text size and what is applied now.

#include "Orvane/shared/AppliedChoices.hpp"
#include "Orvane/shared/TabletDisplayChoices.hpp"

#include <array>
#include <string>

namespace orvane {

struct TextSizeSliderModel {
    // The knob stops in hundredths (picture pixels per point × 100), largest text first.
    static constexpr std::array<int, 7> knobStops{200, 175, 150, 133, 125, 100, 80};

    bool isAutomatic = true;
    int knobStopIndex = 0;
    std::string secondLine;
    AppliedChoices applied;

    bool operator==(const TextSizeSliderModel&) const = default;

    static TextSizeSliderModel make(const TextSizeChoice& textSize, const AppliedChoices& applied);

    // The nearest knob stop to a scale in hundredths; ties go to the larger scale, a value that
    // is not a number to index 0.
    static int nearestStopIndex(double hundredths);
    static std::string secondLineText(const TextSizeChoice& textSize,
                                      const AppliedChoices& applied);
};

} // namespace orvane
