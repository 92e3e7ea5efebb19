#pragma once

#include "Orvane/shared/VideoMode.hpp"
#include "OrvaneTransport/EffectiveMode.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace orvane {

// The `outcome` byte of an attempt's record. 3 is never recorded by this Mac and 6 is no value.
namespace AttemptOutcome {
inline constexpr std::uint8_t working = 1;         // report kind 1
inline constexpr std::uint8_t decoderFailed = 2;   // report kinds 2 and 5
inline constexpr std::uint8_t decoderRejected = 4; // report kinds 3 and 4
inline constexpr std::uint8_t encoderFailed = 5;   // this Mac's encoder failed the mode
inline constexpr std::uint8_t presented = 7;       // report kinds 6 and 7
} // namespace AttemptOutcome

// The outcomes of the attempts of one logical session, oldest first; the tablet is told the
// newest eight.
struct AttemptHistory {
    struct AttemptKey {
        std::uint16_t episode = 0;
        std::uint16_t attempt = 0;

        bool operator==(const AttemptKey&) const = default;
    };

    struct Row {
        // Encoder failures have no key.
        std::optional<AttemptKey> key;
        transport::ModeAttemptOutcome outcome;

        bool operator==(const Row&) const = default;
    };

    static constexpr std::size_t capacity = 64;
    static constexpr std::size_t recentCount = 8;

    std::vector<Row> rows;

    bool operator==(const AttemptHistory&) const = default;

    // Adds the row at the end, dropping the oldest beyond 64.
    void append(Row row);
    // Records a reported outcome once per attempt: a later "working" replaces an earlier kind-7
    // row of the same attempt; anything else after a final row is ignored, and a repeat of the
    // last row is not added again.
    void record(AttemptKey key, const transport::ModeAttemptOutcome& outcome);
    // The outcome records of the newest eight rows, oldest first.
    std::vector<transport::ModeAttemptOutcome> recent() const;

    static transport::ModeAttemptOutcome outcome(const VideoMode& mode, std::uint8_t componentIndex,
                                                 std::uint8_t outcomeValue);
};

} // namespace orvane

template <> struct std::hash<orvane::AttemptHistory::AttemptKey> {
    std::size_t operator()(const orvane::AttemptHistory::AttemptKey& key) const noexcept {
        return std::hash<std::uint32_t>{}((std::uint32_t{key.episode} << 16) | key.attempt);
    }
};
