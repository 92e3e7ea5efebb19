#pragma once

#include "Orvane/shared/AdmissionTicket.hpp"
#include "Orvane/shared/Geometry.hpp"
#include "Orvane/shared/TabletPosition.hpp"

#include <QCoroTask>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace orvane {

// Where the user let go of one of the computer's screens on the arrangement canvas.
struct ScreenDrop {
    // The dropped screen's display key.
    std::string screenKey;
    // The proposed origin of its rectangle, in global display points.
    Point origin;
    // How far edges align by themselves, in points.
    double reach = 0;

    bool operator==(const ScreenDrop&) const = default;
};

// The tablet taking part in a screen move.
struct ArrangementTablet {
    std::string deviceId;
    AdmissionTicket ticket;

    bool operator==(const ArrangementTablet&) const = default;
};

// A change of the tablet's stored position made by a screen move.
struct TabletRecordChange {
    std::string deviceId;
    TabletPosition previous = FreshPosition{};
    TabletPosition written = FreshPosition{};

    bool operator==(const TabletRecordChange&) const = default;
};

// Everything needed to undo one screen move; the caller keeps it.
struct ArrangementUndo {
    std::string movedKey;
    std::optional<std::string> tabletScreenKey;
    std::map<std::string, Rect> before;
    std::map<std::string, Rect> after;
    std::optional<TabletRecordChange> record;
    std::set<std::set<std::string>> mirrorSets;
    bool isMainScreenMove = false;

    bool operator==(const ArrangementUndo&) const = default;
};

// How a screen move ended; only `moved` carries an undo record.
struct ArrangementResult {
    enum class Case { moved, tabletDidNotFollow, unchanged, refused, busy };

    Case result = Case::unchanged;
    std::optional<ArrangementUndo> undo;

    static ArrangementResult moved(ArrangementUndo undo) { return {Case::moved, std::move(undo)}; }
    static ArrangementResult of(Case result) { return {result, std::nullopt}; }

    bool operator==(const ArrangementResult&) const = default;
};

// "moved", "tablet did not follow", "unchanged", "refused", "busy": the word of the log line.
constexpr std::string_view arrangementResultWord(ArrangementResult::Case result) noexcept {
    switch (result) {
    case ArrangementResult::Case::moved:
        return "moved";
    case ArrangementResult::Case::tabletDidNotFollow:
        return "tablet did not follow";
    case ArrangementResult::Case::unchanged:
        return "unchanged";
    case ArrangementResult::Case::refused:
        return "refused";
    case ArrangementResult::Case::busy:
        return "busy";
    }
    return "unchanged";
}

// Moves one of the computer's screens where the user dropped it, with the tablet's display
// when that follows, and undoes such a move. The screen arrangement runner is its one
// implementation; the stream mode reconciler runs it inside its serialized operations. Main
// thread only.
class ScreenArrangementRunning {
public:
    virtual ~ScreenArrangementRunning() = default;

    virtual QCoro::Task<ArrangementResult> move(ScreenDrop drop,
                                                std::optional<std::uint32_t> tabletDisplayID,
                                                std::optional<ArrangementTablet> tablet) = 0;
    // True when the move was undone.
    virtual QCoro::Task<bool> undo(ArrangementUndo undo,
                                   std::optional<std::uint32_t> tabletDisplayID,
                                   std::optional<ArrangementTablet> tablet) = 0;
};

} // namespace orvane
