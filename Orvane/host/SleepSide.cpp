#include "Orvane/host/SleepSide.hpp"

#include "Platform/system/Log.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace orvane {
namespace {

const platform::Logger log{"SleepSide"};

using transport::HostSide;

struct Edges {
    double left, top, right, bottom;
};

Edges edgesOf(const platform::DisplayRect& r) {
    return {r.x, r.y, r.x + r.width, r.y + r.height};
}

Edges rounded(const Edges& e) {
    return {std::round(e.left), std::round(e.top), std::round(e.right), std::round(e.bottom)};
}

bool isFinite(const Edges& e) {
    return std::isfinite(e.left) && std::isfinite(e.top) && std::isfinite(e.right) &&
           std::isfinite(e.bottom);
}

struct Contact {
    HostSide side;
    std::int64_t length;
};

std::int64_t roundedLength(double length) {
    return static_cast<std::int64_t>(std::round(length));
}

std::optional<Contact> contact(const Edges& screen, const Edges& tablet) {
    if (!isFinite(screen) || !isFinite(tablet)) {
        return std::nullopt;
    }
    const auto s = rounded(screen);
    const auto t = rounded(tablet);
    const bool overlapsVertically = std::min(s.bottom, t.bottom) - std::max(s.top, t.top) > 0;
    const bool overlapsHorizontally = std::min(s.right, t.right) - std::max(s.left, t.left) > 0;
    const auto vertical =
        roundedLength(std::min(screen.bottom, tablet.bottom) - std::max(screen.top, tablet.top));
    const auto horizontal =
        roundedLength(std::min(screen.right, tablet.right) - std::max(screen.left, tablet.left));
    // The side answered is where the screen lies as seen from the tablet.
    if (t.left == s.right && overlapsVertically) {
        return Contact{HostSide::left, vertical};
    }
    if (t.right == s.left && overlapsVertically) {
        return Contact{HostSide::right, vertical};
    }
    if (t.top == s.bottom && overlapsHorizontally) {
        return Contact{HostSide::top, horizontal};
    }
    if (t.bottom == s.top && overlapsHorizontally) {
        return Contact{HostSide::bottom, horizontal};
    }
    return std::nullopt;
}

std::string listError(platform::DisplayError error) {
    return "the display list could not be read (error " +
           std::to_string(platform::errorCode(error)) + ")";
}

} // namespace

HostSide SleepSide::sideFromContacts(const std::vector<platform::DisplayRect>& screens,
                                     platform::DisplayRect tablet) {
    std::vector<Contact> contacts;
    const auto tabletEdges = edgesOf(tablet);
    for (const auto& screen : screens) {
        if (auto found = contact(edgesOf(screen), tabletEdges)) {
            contacts.push_back(*found);
        }
    }
    if (contacts.empty()) {
        return HostSide::unknown;
    }
    const auto longest =
        std::max_element(contacts.begin(), contacts.end(), [](const auto& a, const auto& b) {
            return a.length < b.length;
        })->length;
    std::optional<HostSide> side;
    for (const auto& c : contacts) {
        if (c.length != longest) {
            continue;
        }
        if (side && *side != c.side) {
            return HostSide::unknown;
        }
        side = c.side;
    }
    return *side;
}

HostSide SleepSide::compute(std::optional<std::uint32_t> tabletDisplay,
                            const platform::DisplayListCall& activeDisplays,
                            const ScreenReader& screens, const BoundsReader& bounds) {
    if (!tabletDisplay) {
        return HostSide::unknown;
    }
    std::uint32_t count = 0;
    if (auto error = activeDisplays(0, nullptr, &count); error != platform::DisplayError::success) {
        log.error("could not read the displays for the sleep side: %{public}s", listError(error));
        return HostSide::unknown;
    }
    std::vector<platform::DisplayID> ids(count);
    std::uint32_t filled = 0;
    if (auto error = activeDisplays(count, ids.data(), &filled);
        error != platform::DisplayError::success) {
        log.error("could not read the displays for the sleep side: %{public}s", listError(error));
        return HostSide::unknown;
    }
    ids.resize(std::min(filled, count));

    std::vector<platform::DisplayRect> others;
    for (auto id : ids) {
        if (id == *tabletDisplay) {
            continue;
        }
        auto screen = screens(id);
        if (!screen) {
            log.error("could not read display %{public}u for the sleep side", id);
            return HostSide::unknown;
        }
        others.push_back(*screen);
    }
    return sideFromContacts(others, bounds(*tabletDisplay));
}

HostSide SleepSide::compute(std::optional<std::uint32_t> tabletDisplay,
                            platform::DisplayServices& services) {
    return compute(
        tabletDisplay,
        [&services](std::uint32_t capacity, platform::DisplayID* ids, std::uint32_t* count) {
            return services.activeDisplayList(capacity, ids, count);
        },
        screenReader(services),
        [&services](platform::DisplayID id) { return services.bounds(id); });
}

SleepSide::ScreenReader SleepSide::screenReader(platform::DisplayServices& services) {
    return [&services](platform::DisplayID id) -> std::optional<platform::DisplayRect> {
        const auto uuid = services.uuid(id);
        if (!uuid || uuid->empty()) {
            return std::nullopt;
        }
        return services.bounds(id);
    };
}

} // namespace orvane
