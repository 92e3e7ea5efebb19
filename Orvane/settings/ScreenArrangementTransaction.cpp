/*
 * Judges a read of the screens against what a transaction asked for. The small functions at the
 * top reduce a list of screens to comparable values such as layout, sizes, main display and
 * mirroring. reachesTarget and isSound compare those values, and confirms joins the two. The
 * runner polls with confirms, calls isSound by itself once time is up, and uses layoutOf and
 * mirrorSets to tell whether an undo is stale.
 */
#include "Orvane/settings/ScreenArrangementTransaction.hpp"

#include <algorithm>

namespace orvane::ScreenArrangementTransaction {

ScreenLayout layoutOf(const std::vector<ArrangedScreen>& screens) {
    ScreenLayout layout;
    for (const auto& screen : screens) {
        layout.emplace(screen.key, screen.bounds);
    }
    return layout;
}

std::map<std::string, std::pair<double, double>>
sizesOf(const std::vector<ArrangedScreen>& screens) {
    // Origins are left out, so a screen may move without changing the result, while a key added or
    // removed does change it.
    std::map<std::string, std::pair<double, double>> sizes;
    for (const auto& screen : screens) {
        sizes.emplace(screen.key, std::pair{screen.bounds.width, screen.bounds.height});
    }
    return sizes;
}

std::optional<std::string> mainKey(const std::vector<ArrangedScreen>& screens) {
    for (const auto& screen : screens) {
        if (screen.fixedReason == ScreenFixedReason::main) {
            return screen.key;
        }
    }
    return std::nullopt;
}

std::set<std::string> mirroredKeys(const std::vector<ArrangedScreen>& screens) {
    std::set<std::string> keys;
    for (const auto& screen : screens) {
        if (screen.fixedReason == ScreenFixedReason::mirrored) {
            keys.insert(screen.key);
        }
    }
    return keys;
}

// Group numbers only sort the screens and are then dropped, so {A, B} under group 7 equals {A, B}
// under group 9.
std::set<std::set<std::string>> mirrorSets(const std::vector<ArrangedScreen>& screens) {
    std::map<std::uint32_t, std::set<std::string>> groups;
    for (const auto& screen : screens) {
        if (screen.mirrorGroup) {
            groups[*screen.mirrorGroup].insert(screen.key);
        }
    }
    std::set<std::set<std::string>> sets;
    for (auto& [group, keys] : groups) {
        sets.insert(std::move(keys));
    }
    return sets;
}

bool overlap(const ArrangedScreen& first, const ArrangedScreen& second) {
    if (first.mirrorGroup && second.mirrorGroup && *first.mirrorGroup == *second.mirrorGroup) {
        return false;
    }
    const Rect& a = first.bounds;
    const Rect& b = second.bounds;
    // Screens spanning x 0 to 1920 and 1920 to 3840 give a width of 0; had the second begun at
    // 1910 it would be 10. For screens apart the value is negative, so both sides are tested
    // rather than their product.
    const double width = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    const double height = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    return width > 0 && height > 0;
}

std::optional<Point> tabletOrigin(const std::vector<ArrangedScreen>& screens,
                                  std::optional<std::uint32_t> virtualDisplay) {
    if (!virtualDisplay) {
        return std::nullopt;
    }
    for (const auto& screen : screens) {
        if (screen.displayID == *virtualDisplay) {
            return screen.bounds.origin();
        }
    }
    return std::nullopt;
}

namespace {

std::optional<Point> originOf(const std::vector<ArrangedScreen>& screens, std::uint32_t id) {
    return tabletOrigin(screens, id);
}

} // namespace

bool reachesTarget(const Transaction& transaction, const std::vector<ArrangedScreen>& read) {
    if (const auto* layout = std::get_if<confirmation::Layout>(&transaction.confirmation)) {
        return layoutOf(read) == layout->layout;
    }
    const std::uint32_t id = std::get<confirmation::Screen>(transaction.confirmation).displayID;
    const auto wanted = transaction.origins.find(id);
    // A moved screen missing from the read has no origin and so does not match the one asked for.
    const std::optional<Point> asked =
        wanted == transaction.origins.end() ? std::nullopt : std::optional{wanted->second};
    return originOf(read, id) == asked;
}

bool isSound(const std::vector<ArrangedScreen>& before, const std::vector<ArrangedScreen>& read) {
    if (sizesOf(read) != sizesOf(before) || mainKey(read) != mainKey(before) ||
        mirroredKeys(read) != mirroredKeys(before)) {
        return false;
    }
    for (std::size_t i = 0; i < read.size(); ++i) {
        for (std::size_t j = i + 1; j < read.size(); ++j) {
            if (overlap(read[i], read[j])) {
                return false;
            }
        }
    }
    return true;
}

bool confirms(const Transaction& transaction, const std::vector<ArrangedScreen>& read) {
    // Both are needed: one screen at its target says nothing about the others, and an equal layout
    // says nothing about which screen is main or mirrored.
    return reachesTarget(transaction, read) && isSound(transaction.before, read);
}

} // namespace orvane::ScreenArrangementTransaction
