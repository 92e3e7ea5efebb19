/*
 * Finds the side of the tablet's picture on which the computer's screens lie, by comparing the
 * edges they share with the tablet's virtual display. The display list is read first, the tablet's
 * own display is left out, and the others become anchor screens whose contacts are measured one by
 * one; the longest contact decides. Nothing is kept between calls, and a missing or ambiguous
 * answer becomes unknown. The virtual display must still exist during the call, because its bounds
 * are read last.
 */
#include "Orvane/host/SleepSide.hpp"

#include "Orvane/display/DisplayLists.hpp"
#include "Platform/system/Log.hpp"

#include <algorithm>
#include <cmath>

namespace orvane {
namespace {

const platform::Logger log{"SleepSide"};

using transport::HostSide;

struct Contact {
    HostSide side;
    std::int64_t length;
};

std::int64_t roundedLength(double length) {
    return static_cast<std::int64_t>(std::round(length));
}

// Where the screen lies as seen from the tablet, given the screen's edge the tablet touches,
// with the length of the shared edge.
Contact contactOf(ScreenEdge edge, const Rect& screen, const Rect& tablet) {
    // The overlap of two ranges is the smaller end minus the larger start: a screen spanning y 0
    // to 1080 and a tablet spanning 300 to 1500 share 1080 - 300 = 780.
    const auto vertical = roundedLength(std::min(screen.maxY(), tablet.maxY()) -
                                        std::max(screen.minY(), tablet.minY()));
    const auto horizontal = roundedLength(std::min(screen.maxX(), tablet.maxX()) -
                                          std::max(screen.minX(), tablet.minX()));
    switch (edge) {
    // The side flips because the edge belongs to the screen: a tablet that touches the screen's
    // top sees that screen at its own bottom.
    case ScreenEdge::top:
        return {HostSide::bottom, horizontal};
    case ScreenEdge::right:
        return {HostSide::left, vertical};
    case ScreenEdge::bottom:
        return {HostSide::top, horizontal};
    case ScreenEdge::left:
        return {HostSide::right, vertical};
    }
    return {HostSide::unknown, 0};
}

Rect rectOf(const platform::DisplayRect& r) {
    return {r.x, r.y, r.width, r.height};
}

} // namespace

HostSide SleepSide::sideFromContacts(const std::vector<AnchorScreen>& screens, Rect tablet) {
    std::vector<Contact> contacts;
    for (const auto& screen : screens) {
        // One screen at a time, so that each contact is measured against its own screen.
        for (const auto& edge : anchoredPositions({screen}, tablet)) {
            contacts.push_back(contactOf(edge.edge, screen.bounds, tablet));
        }
    }
    if (contacts.empty()) {
        return HostSide::unknown;
    }
    // Contacts compete singly and are not added up per side: two of 300 on the left lose to one of
    // 500 at the bottom.
    const auto longest =
        std::max_element(contacts.begin(), contacts.end(), [](const auto& a, const auto& b) {
            return a.length < b.length;
        })->length;
    std::optional<HostSide> side;
    for (const auto& contact : contacts) {
        if (contact.length != longest) {
            continue;
        }
        // Equal lengths on one side agree, but 500 on the left and 500 at the top leave no single
        // answer.
        if (side && *side != contact.side) {
            return HostSide::unknown;
        }
        side = contact.side;
    }
    // Set by now, since the longest length was taken from one of these contacts.
    return *side;
}

HostSide SleepSide::compute(std::optional<std::uint32_t> tabletDisplay,
                            const platform::DisplayListCall& activeDisplays,
                            const AnchorScreenReader& anchorScreen, const BoundsReader& bounds) {
    if (!tabletDisplay) {
        return HostSide::unknown;
    }
    std::vector<std::uint32_t> ids;
    try {
        ids = listDisplays(activeDisplays);
    } catch (const DisplayListError& error) {
        log.error("could not read the displays for the sleep side: %{public}s",
                  error.description());
        return HostSide::unknown;
    }
    std::vector<AnchorScreen> others;
    for (auto id : ids) {
        if (id == *tabletDisplay) {
            continue;
        }
        auto screen = anchorScreen(id);
        if (!screen) {
            log.error("could not read display %{public}u for the sleep side", id);
            // The unread screen might hold the longest edge, so the remaining ones cannot decide
            // alone.
            return HostSide::unknown;
        }
        others.push_back(std::move(*screen));
    }
    return sideFromContacts(others, bounds(*tabletDisplay));
}

HostSide SleepSide::compute(std::optional<std::uint32_t> tabletDisplay,
                            platform::DisplayServices& services) {
    return compute(tabletDisplay, activeDisplayList(services), anchorScreenReader(services),
                   boundsReader(services));
}

SleepSide::AnchorScreenReader SleepSide::anchorScreenReader(platform::DisplayServices& services) {
    // The reader keeps a reference to the services and must not outlive them.
    return [&services](platform::DisplayID id) -> std::optional<AnchorScreen> {
        auto uuid = services.uuid(id);
        if (!uuid || uuid->empty()) {
            return std::nullopt;
        }
        return AnchorScreen{std::move(*uuid), rectOf(services.bounds(id)), std::nullopt};
    };
}

SleepSide::BoundsReader SleepSide::boundsReader(platform::DisplayServices& services) {
    return [&services](platform::DisplayID id) { return rectOf(services.bounds(id)); };
}

} // namespace orvane
