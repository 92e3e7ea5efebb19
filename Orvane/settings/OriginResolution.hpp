#pragma once

#include "Orvane/shared/AnchorScreen.hpp"
#include "Orvane/shared/Geometry.hpp"
#include "Orvane/shared/TabletPosition.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace orvane {

// How a resolved origin came about.
enum class OriginSource {
    // Flush against an edge of a screen: at the stored anchor, or at the nearest free spot.
    placed,
    // The position was fresh, or no free spot was found.
    fallback,
    // The stored anchor screen is not among the screens.
    anchorMissing,
};

struct ResolvedOrigin {
    Point origin;
    OriginSource source = OriginSource::fallback;

    bool operator==(const ResolvedOrigin&) const = default;
};

// Where a tablet display `width` × `height` (whole points) with the stored `position` goes among
// `screens`, taken in the caller's order: the first screen is the reference for the fallback
// placement and ties go to earlier screens. An anchored position is placed flush against its edge
// with the offset clamped to keep one point of contact; when that spot is taken by another
// screen, the nearest free spot found by edge snapping is used. Absent without screens.
std::optional<ResolvedOrigin> resolveOrigin(const TabletPosition& position, std::int64_t width,
                                            std::int64_t height,
                                            const std::vector<AnchorScreen>& screens);

// Left of the first screen with the tops aligned, stepping further left past every screen the
// tablet would overlap, at most once per screen. (0, 0) for an empty list.
Point fallbackOrigin(std::int64_t width, std::int64_t height,
                     const std::vector<AnchorScreen>& screens);

} // namespace orvane
