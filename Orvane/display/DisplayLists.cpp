/*
 * Fetches display ids through a list call and finds which screens a rectangle touches. The two
 * list functions wrap the services as interchangeable calls, which listDisplays runs twice, for
 * the size and then the ids. Contact detection is separate and works purely on rounded edges.
 */
#include "Orvane/display/DisplayLists.hpp"

#include "Platform/system/NumberText.hpp"

#include <algorithm>
#include <cmath>

namespace orvane {

// The text is built once here, so what() can return a pointer into the object without allocating.
DisplayListError::DisplayListError(std::int32_t code)
    : code_(code)
    , text_("the display list could not be read (error " + std::to_string(code) + ")") {}

platform::DisplayListCall activeDisplayList(platform::DisplayServices& services) {
    // The lambda holds a reference, so the services must outlive the returned call.
    return [&services](std::uint32_t capacity, platform::DisplayID* ids, std::uint32_t* count) {
        return services.activeDisplayList(capacity, ids, count);
    };
}

platform::DisplayListCall onlineDisplayList(platform::DisplayServices& services) {
    return [&services](std::uint32_t capacity, platform::DisplayID* ids, std::uint32_t* count) {
        return services.onlineDisplayList(capacity, ids, count);
    };
}

std::vector<std::uint32_t> listDisplays(const platform::DisplayListCall& list) {
    std::uint32_t count = 0;
    if (const auto error = list(0, nullptr, &count); error != platform::DisplayError::success) {
        throw DisplayListError(platform::errorCode(error));
    }
    if (count == 0) {
        return {};
    }
    std::vector<std::uint32_t> ids(count, 0);
    std::uint32_t filled = 0;
    if (const auto error = list(count, ids.data(), &filled);
        error != platform::DisplayError::success) {
        throw DisplayListError(platform::errorCode(error));
    }
    // The list can change between the two calls. If 3 were announced and 2 filled, the zero left
    // over is cut off; if 4 are reported, the 3 that fit are kept.
    ids.resize(std::min(filled, count));
    return ids;
}

bool displayListContains(std::uint32_t displayID, const platform::DisplayListCall& list) {
    try {
        const auto ids = listDisplays(list);
        return std::find(ids.begin(), ids.end(), displayID) != ids.end();
    } catch (const DisplayListError&) {
        return false;
    }
}

namespace {

struct WholeEdges {
    double minX, maxX, minY, maxY;
};

std::optional<WholeEdges> wholeEdges(const Rect& rect) {
    const WholeEdges edges{
        platform::roundHalfAwayFromZero(rect.minX()), platform::roundHalfAwayFromZero(rect.maxX()),
        platform::roundHalfAwayFromZero(rect.minY()), platform::roundHalfAwayFromZero(rect.maxY())};
    // Offsets must stay exact whole numbers that fit an integer.
    constexpr double limit = 9007199254740992.0 / 4; // 2^51
    for (double edge : {edges.minX, edges.maxX, edges.minY, edges.maxY}) {
        if (!std::isfinite(edge) || std::abs(edge) > limit) {
            return std::nullopt;
        }
    }
    return edges;
}

} // namespace

std::vector<EdgeContact> anchoredPositions(const std::vector<AnchorScreen>& screens, Rect rect) {
    std::vector<EdgeContact> contacts;
    const auto r = wholeEdges(rect);
    if (!r) {
        return contacts;
    }
    for (const AnchorScreen& screen : screens) {
        const auto s = wholeEdges(screen.bounds);
        if (!s) {
            continue;
        }
        // Strict comparisons demand a shared stretch of edge, so touching at a corner fails. A
        // side contact also rules out the horizontal overlap tested below, so a screen yields at
        // most one contact.
        if (r->minY < s->maxY && s->minY < r->maxY) {
            // For a screen spanning 0 to 1920 across and 0 to 1080 down, a rectangle starting at
            // 1920, 100 gives right with offset 100. The offset is negative when the rectangle
            // starts higher than the screen.
            const auto offset = static_cast<std::int64_t>(r->minY - s->minY);
            if (r->minX == s->maxX) {
                contacts.push_back({screen.key, ScreenEdge::right, offset});
            } else if (r->maxX == s->minX) {
                contacts.push_back({screen.key, ScreenEdge::left, offset});
            }
        }
        if (r->minX < s->maxX && s->minX < r->maxX) {
            const auto offset = static_cast<std::int64_t>(r->minX - s->minX);
            // Y grows downward here: a rectangle whose top meets the screen's maxY lies below it.
            if (r->minY == s->maxY) {
                contacts.push_back({screen.key, ScreenEdge::bottom, offset});
            } else if (r->maxY == s->minY) {
                contacts.push_back({screen.key, ScreenEdge::top, offset});
            }
        }
    }
    return contacts;
}

} // namespace orvane
