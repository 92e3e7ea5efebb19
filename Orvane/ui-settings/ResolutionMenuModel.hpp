#pragma once

// What the resolution row is drawn from: the menu of picture sizes, the item shown as chosen and
// the row's text.

#include "Orvane/shared/AppliedChoices.hpp"
#include "Orvane/shared/PixelSize.hpp"
#include "Orvane/shared/TabletDisplayChoices.hpp"

#include <string>
#include <variant>
#include <vector>

namespace orvane {

// A size of the video ladder by its index, oriented like the applied mode.
struct LadderMenuItem {
    int index = 0;
    PixelSize size;
    bool operator==(const LadderMenuItem&) const = default;
};
// The legacy size in use, when it is not on the ladder.
struct KeptMenuItem {
    PixelSize size;
    bool operator==(const KeptMenuItem&) const = default;
};
struct AutomaticMenuItem {
    bool operator==(const AutomaticMenuItem&) const = default;
};

using ResolutionMenuItem = std::variant<LadderMenuItem, KeptMenuItem, AutomaticMenuItem>;

struct ResolutionMenuModel {
    std::vector<ResolutionMenuItem> items;
    ResolutionMenuItem selected = AutomaticMenuItem{};
    std::string rowText;
    TabletDisplayChoices choices;
    AppliedChoices applied;

    bool operator==(const ResolutionMenuModel&) const = default;

    static ResolutionMenuModel make(const TabletDisplayChoices& choices,
                                    const AppliedChoices& applied);
};

} // namespace orvane
