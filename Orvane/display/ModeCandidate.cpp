/*
 * Derives mode lists from one table of landscape sizes by swapping the sides for portrait and
 * doubling the backing for 2×, then narrows them to the modes a caller passes in. The full list
 * feeds the backing sizes. The shorter applied list feeds listedCandidates, through which both
 * lookups go, so a mode outside the applied list is not found even when the caller's modes contain
 * it.
 */
#include "Orvane/display/ModeCandidate.hpp"

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

// Both ends are included, and the side is measured in points, before any doubling.
struct LongSideBand {
    std::int64_t smallest;
    std::int64_t largest;
    bool holds(std::int64_t side) const { return side >= smallest && side <= largest; }
};

// The bands choose the scales independently, so one size can yield a 1× mode, a 2× mode, both or
// neither. With a single band of 800 to 2560 and a doubled band of 960 to 1920, 800×500 comes out
// at 1× only, while 960×600 comes out twice, with backings 960×600 and 1920×1200.
std::vector<RealMode> build(bool portrait, LongSideBand single, LongSideBand doubled) {
    std::vector<RealMode> modes;
    for (PixelSize size : ModeCandidate::sizes()) {
        // The loop variable is a copy, so the swap leaves the shared table untouched.
        if (portrait) {
            std::swap(size.width, size.height);
        }
        const std::int64_t longSide = std::max(size.width, size.height);
        if (single.holds(longSide)) {
            modes.push_back({size, size});
        }
        if (doubled.holds(longSide)) {
            modes.push_back({size, {size.width * 2, size.height * 2}});
        }
    }
    return modes;
}

std::vector<RealMode> concatenated(std::vector<RealMode> first,
                                   const std::vector<RealMode>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

} // namespace

const std::array<PixelSize, 15>& ModeCandidate::sizes() {
    static const std::array<PixelSize, 15> table{{{640, 400},
                                                  {800, 500},
                                                  {960, 600},
                                                  {1024, 640},
                                                  {1152, 720},
                                                  {1280, 800},
                                                  {1440, 900},
                                                  {1600, 1000},
                                                  {1680, 1050},
                                                  {1920, 1200},
                                                  {2048, 1280},
                                                  {2304, 1440},
                                                  {2560, 1600},
                                                  {2880, 1800},
                                                  {3200, 2000}}};
    return table;
}

const std::vector<RealMode>& ModeCandidate::fullList() {
    // Each orientation gives 15 modes at 1× and 10 at 2×.
    static const std::vector<RealMode> list =
        concatenated(build(false, {640, 3200}, {640, 1920}), build(true, {640, 3200}, {640, 1920}));
    return list;
}

const std::vector<PixelSize>& ModeCandidate::backingSizes() {
    static const std::vector<PixelSize> list = [] {
        std::vector<PixelSize> sizes;
        for (const RealMode& mode : fullList()) {
            // Different modes can share a backing: 640×400 at 2× and 1280×800 at 1× both use
            // 1280×800, which is kept once.
            if (std::find(sizes.begin(), sizes.end(), mode.backing) == sizes.end()) {
                sizes.push_back(mode.backing);
            }
        }
        std::sort(sizes.begin(), sizes.end(), [](PixelSize a, PixelSize b) {
            const std::int64_t areaA = a.width * a.height;
            const std::int64_t areaB = b.width * b.height;
            // 800×1280 and 1280×800 have equal areas, so the width settles their order.
            return areaA != areaB ? areaA < areaB : a.width < b.width;
        });
        return sizes;
    }();
    return list;
}

const std::vector<RealMode>& ModeCandidate::appliedChoiceList() {
    // Landscape gives 12 modes at 1× and 8 at 2×, portrait 5 and 7.
    static const std::vector<RealMode> list = concatenated(build(false, {800, 2560}, {960, 1920}),
                                                           build(true, {1024, 1600}, {1024, 1920}));
    return list;
}

std::vector<RealMode> ModeCandidate::listedCandidates(const RealModes& modes) {
    std::vector<RealMode> listed;
    for (const RealMode& mode : appliedChoiceList()) {
        if (modes.contains(mode)) {
            listed.push_back(mode);
        }
    }
    return listed;
}

std::optional<PixelSize> ModeCandidate::closestListed(bool portrait, const RealModes& modes,
                                                      double targetWidth) {
    std::optional<PixelSize> best;
    for (const RealMode& mode : listedCandidates(modes)) {
        const bool isPortrait = mode.points.width < mode.points.height;
        if (isPortrait != portrait) {
            continue;
        }
        if (!best) {
            best = mode.points;
            continue;
        }
        const double distance = std::abs(static_cast<double>(mode.points.width) - targetWidth);
        const double bestDistance = std::abs(static_cast<double>(best->width) - targetWidth);
        // For a landscape target of 1088, widths 1024 and 1152 are both 64 away and 1024 wins. The
        // 1× and 2× modes of one size tie completely, so the second changes nothing.
        if (distance < bestDistance ||
            (distance == bestDistance && mode.points.width < best->width)) {
            best = mode.points;
        }
    }
    return best;
}

std::optional<RealMode> ModeCandidate::listedMode(PixelSize points, std::int64_t scale,
                                                  const RealModes& modes) {
    for (const RealMode& mode : listedCandidates(modes)) {
        // Points alone can match both a 1× and a 2× mode, so the scale has to agree too.
        if (mode.points == points && mode.scale() == scale) {
            return mode;
        }
    }
    return std::nullopt;
}

} // namespace orvane
