/*
 * Builds the list of picture sizes for a menu and decides which item counts as chosen. make()
 * turns the offered ladder indices into sizes, adds a legacy size in use if it is missing, sorts
 * them and puts the automatic item in front. The selection is then matched by size through
 * sizeOf().
 */
#include "Orvane/ui-settings/ResolutionMenuModel.hpp"

#include "Orvane/ui-settings/DisplaySettingsCopy.hpp"
#include "OrvaneTransport/VideoLadder.hpp"

#include <algorithm>
#include <optional>

namespace orvane {

namespace {

std::optional<PixelSize> sizeOf(const ResolutionMenuItem& item) {
    if (const auto* ladder = std::get_if<LadderMenuItem>(&item)) {
        return ladder->size;
    }
    if (const auto* kept = std::get_if<KeptMenuItem>(&item)) {
        return kept->size;
    }
    return std::nullopt;
}

} // namespace

ResolutionMenuModel ResolutionMenuModel::make(const TabletDisplayChoices& choices,
                                              const AppliedChoices& applied) {
    const PixelSize picture = applied.picture;
    const bool portrait = applied.mode.points.width < applied.mode.points.height;

    std::vector<ResolutionMenuItem> sized;
    for (int index : applied.offeredLadderIndices) {
        if (index < 0 || index >= static_cast<int>(transport::VideoLadder::sizes.size())) {
            continue;
        }
        const auto& ladder = transport::VideoLadder::sizes[static_cast<std::size_t>(index)];
        PixelSize size{ladder.width, ladder.height};
        // For a portrait mode a size of 1920 × 1200 is listed as 1200 × 1920. The comparisons with
        // the picture below are exact, so the orientation matters.
        if (portrait) {
            std::swap(size.width, size.height);
        }
        sized.emplace_back(LadderMenuItem{index, size});
    }
    const auto* legacy = std::get_if<LegacyPixelsResolution>(&choices.resolution);
    // A stored legacy size that differs from the picture is not in use, and the choice then counts
    // as automatic below.
    const bool legacyInUse = legacy && legacy->pixels == picture;
    if (legacyInUse && std::none_of(sized.begin(), sized.end(),
                                    [&](const auto& item) { return sizeOf(item) == picture; })) {
        sized.emplace_back(KeptMenuItem{picture});
    }
    // Widest first, then tallest. sizeOf() has a value for both sides because the automatic item
    // goes into model.items, not into this list.
    std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) {
        const PixelSize sa = *sizeOf(a);
        const PixelSize sb = *sizeOf(b);
        return sa.width != sb.width ? sa.width > sb.width : sa.height > sb.height;
    });

    ResolutionMenuModel model;
    model.items.emplace_back(AutomaticMenuItem{});
    model.items.insert(model.items.end(), sized.begin(), sized.end());
    model.choices = choices;
    model.applied = applied;

    const bool chosen = std::holds_alternative<LadderResolution>(choices.resolution) || legacyInUse;
    if (!chosen) {
        model.selected = AutomaticMenuItem{};
        model.rowText = formatCopy(text(DisplaySettingsCopy::automaticSizeFormat),
                                   {picture.width, picture.height});
        return model;
    }
    // Found by the size in use: a stored index that could not be applied selects what is used.
    const auto found = std::find_if(sized.begin(), sized.end(),
                                    [&](const auto& item) { return sizeOf(item) == picture; });
    // If ladder index 5 is stored but the picture has the size of index 3, the item of index 3 is
    // selected. Without a match the automatic item is selected, while the row text still gives the
    // plain size.
    model.selected = found != sized.end() ? *found : ResolutionMenuItem{AutomaticMenuItem{}};
    model.rowText =
        formatCopy(text(DisplaySettingsCopy::sizeFormat), {picture.width, picture.height});
    return model;
}

} // namespace orvane
