/*
 * Decides whether a screen may be dragged and writes one edit of the window into the tablet's
 * choices. The drag rule itself belongs to ScreenDropPlanning, and an edit is told apart by the
 * type its variant holds.
 */
#include "Orvane/ui-settings/DisplaySettingsRecords.hpp"

#include "Orvane/settings/ScreenDropPlanning.hpp"

namespace orvane {

bool isMovable(const MacScreen& screen, const std::vector<MacScreen>& screens) {
    std::vector<std::optional<ScreenFixedReason>> others;
    for (const MacScreen& other : screens) {
        if (other.key != screen.key) {
            others.push_back(other.fixedReason);
        }
    }
    return ScreenDropPlanning::isMovable(screen.fixedReason, screen.mirrorGroup, others);
}

void applyChange(const PanelChange& change, TabletDisplayChoices& choices) {
    std::visit(
        [&choices](const auto& edit) {
            using Edit = std::decay_t<decltype(edit)>;
            if constexpr (std::is_same_v<Edit, RotationChange>) {
                choices.rotation = edit.rotation;
            } else if constexpr (std::is_same_v<Edit, TextSizeChange>) {
                choices.textSize = edit.textSize;
            } else if constexpr (std::is_same_v<Edit, ResolutionChange>) {
                choices.resolution = edit.resolution;
                // Written together with the resolution, so a text size picked for the earlier
                // resolution does not remain.
                choices.textSize = edit.textSize;
            } else {
                // Only PositionChange is left for this branch.
                choices.position = edit.position;
            }
        },
        change);
}

} // namespace orvane
