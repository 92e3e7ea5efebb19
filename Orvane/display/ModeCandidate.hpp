#pragma once

#include "Orvane/shared/PixelSize.hpp"

#include <array>
#include <optional>
#include <vector>

namespace orvane {

// The fixed ladder of 16:10 display modes from which the virtual display's modes and a tablet's
// applied mode are chosen. The lists are built once per process on first use (thread-safe: the
// encoder reads them off the main thread) and never change.
class ModeCandidate {
public:
    ModeCandidate() = delete;

    // The fifteen landscape sizes, smallest first.
    static const std::array<PixelSize, 15>& sizes();
    // 50 modes: landscape (all sizes at 1×, long side up to 1920 also at 2×), then portrait.
    static const std::vector<RealMode>& fullList();
    // The 34 distinct backing sizes of the full list, smallest area first, narrower first at
    // equal area.
    static const std::vector<PixelSize>& backingSizes();
    // The 32 modes offered to a tablet's applied choices.
    static const std::vector<RealMode>& appliedChoiceList();

    // The applied-choice modes that `modes` lists, in list order.
    static std::vector<RealMode> listedCandidates(const RealModes& modes);
    // The points size of the listed candidate of the wanted orientation whose width is closest
    // to `targetWidth`, ties going to the smaller width.
    static std::optional<PixelSize> closestListed(bool portrait, const RealModes& modes,
                                                  double targetWidth);
    // The listed candidate with these points and this scale (backing ÷ points width).
    static std::optional<RealMode> listedMode(PixelSize points, std::int64_t scale,
                                              const RealModes& modes);
};

} // namespace orvane
