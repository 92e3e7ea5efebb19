/*
 * Keeps a bounded log of how mode attempts ended and hands out its newest part. Reported successes
 * come in through record(), which filters them by attempt key, while failures go straight to
 * append(), which trims the front. recent() copies the tail, and outcome() builds the records that
 * are stored.
 */
#include "Orvane/negotiation/AttemptHistory.hpp"

#include "Orvane/shared/VideoCodec.hpp"

#include <algorithm>

namespace orvane {

void AttemptHistory::append(Row row) {
    rows.push_back(std::move(row));
    if (rows.size() > capacity) {
        rows.erase(rows.begin());
    }
}

void AttemptHistory::record(AttemptKey key, const transport::ModeAttemptOutcome& outcome) {
    const auto final = std::ranges::find_if(rows, [&](const Row& row) {
        // Rows without a key never match, so an encoder failure cannot settle an attempt.
        return row.key == key && (row.outcome.outcome == AttemptOutcome::working ||
                                  row.outcome.outcome == AttemptOutcome::presented);
    });
    if (final != rows.end()) {
        if (final->outcome.outcome == AttemptOutcome::presented &&
            outcome.outcome == AttemptOutcome::working) {
            final->outcome = outcome;
        }
        return;
    }
    // Compares the outcome but not the key, so a new attempt that ended just like the last row
    // adds nothing.
    if (!rows.empty() && rows.back().outcome == outcome) {
        return;
    }
    append({key, outcome});
}

std::vector<transport::ModeAttemptOutcome> AttemptHistory::recent() const {
    // Compared first because the unsigned difference would wrap on a short list; with 10 rows the
    // copy starts at index 2.
    const std::size_t first = rows.size() > recentCount ? rows.size() - recentCount : 0;
    std::vector<transport::ModeAttemptOutcome> outcomes;
    outcomes.reserve(rows.size() - first);
    for (std::size_t index = first; index < rows.size(); ++index) {
        outcomes.push_back(rows[index].outcome);
    }
    return outcomes;
}

transport::ModeAttemptOutcome AttemptHistory::outcome(const VideoMode& mode,
                                                      std::uint8_t componentIndex,
                                                      std::uint8_t outcomeValue) {
    return {transport::rawValue(wireCodecId(mode.codec)),
            mode.profile,
            static_cast<std::uint8_t>(mode.ladderIndex),
            static_cast<std::uint8_t>(mode.frameRate),
            componentIndex,
            outcomeValue};
}

} // namespace orvane
