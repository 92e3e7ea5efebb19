#pragma once

#include "Orvane/shared/ArrangedScreen.hpp"
#include "Orvane/shared/Geometry.hpp"
#include "Orvane/shared/ScreenArrangementRunning.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace orvane {

// The screens by key with their bounds. Where two screens share a key the first one counts.
using ScreenLayout = std::map<std::string, Rect>;

// What a screen transaction waits for before it counts as done.
namespace confirmation {

// The one moved screen stands at the origin the transaction set for it.
struct Screen {
    std::uint32_t displayID = 0;

    bool operator==(const Screen&) const = default;
};

// The whole layout equals this one.
struct Layout {
    ScreenLayout layout;

    bool operator==(const Layout&) const = default;
};

} // namespace confirmation

using Confirmation = std::variant<confirmation::Screen, confirmation::Layout>;

// New origins for several screens, set in one display configuration and confirmed by reading the
// screens back.
struct Transaction {
    // Display id → new origin.
    std::map<std::uint32_t, Point> origins;
    Confirmation confirmation = confirmation::Screen{};
    // Every screen, the tablet's display included, as read before the change.
    std::vector<ArrangedScreen> before;
    // The tablet taking part; none when no tablet is connected.
    std::optional<ArrangementTablet> tablet;
    // The tablet's virtual display; none when there is none.
    std::optional<std::uint32_t> virtualDisplay;

    bool operator==(const Transaction&) const = default;
};

// What a read of the screens says about a transaction. Pure: reads only its arguments.
namespace ScreenArrangementTransaction {

ScreenLayout layoutOf(const std::vector<ArrangedScreen>& screens);
// Key → width and height of the bounds; the first screen of a key counts.
std::map<std::string, std::pair<double, double>>
sizesOf(const std::vector<ArrangedScreen>& screens);
// The key of the first screen fixed as the main display.
std::optional<std::string> mainKey(const std::vector<ArrangedScreen>& screens);
// The keys of the screens fixed because they mirror another.
std::set<std::string> mirroredKeys(const std::vector<ArrangedScreen>& screens);
// The screens of each mirror set by key, one set per mirror group.
std::set<std::set<std::string>> mirrorSets(const std::vector<ArrangedScreen>& screens);
// Two screens outside one mirror set sharing an area of positive width and height. Screens that
// only touch do not overlap; screens of one mirror set never do.
bool overlap(const ArrangedScreen& first, const ArrangedScreen& second);
// Where `virtualDisplay` stands among `screens`; none without it.
std::optional<Point> tabletOrigin(const std::vector<ArrangedScreen>& screens,
                                  std::optional<std::uint32_t> virtualDisplay);

// The read shows what the transaction asked for.
bool reachesTarget(const Transaction& transaction, const std::vector<ArrangedScreen>& read);
// The read keeps the screens, their sizes, the main display and the mirrored screens of
// `before`, and no two of its screens overlap.
bool isSound(const std::vector<ArrangedScreen>& before, const std::vector<ArrangedScreen>& read);
// Target reached and sound.
bool confirms(const Transaction& transaction, const std::vector<ArrangedScreen>& read);

} // namespace ScreenArrangementTransaction
} // namespace orvane
