#pragma once

#include "Orvane/negotiation/AttemptHistory.hpp"
#include "Orvane/negotiation/ModeExclusions.hpp"
#include "Orvane/shared/VideoMode.hpp"
#include "OrvaneTransport/DecoderReport.hpp"
#include "OrvaneTransport/EffectiveMode.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The negotiation with one tablet as it survives a short loss of the connection.
struct LogicalSession {
    struct Tablet {
        std::string deviceId;
        std::uint32_t versionCode = 0;

        bool operator==(const Tablet&) const = default;
    };

    // 0 until a logical session begins; the tablet echoes it when it comes back.
    std::uint32_t token = 0;
    std::optional<Tablet> tablet;
    // When the tablet's connection was lost; absent while connected.
    std::optional<std::uint64_t> lostAtMs;

    bool operator==(const LogicalSession&) const = default;
};

// Episode and attempt counters. Both wrap at 16 bits like their wire fields: consecutive
// episodes always get different numbers, so each one arms its own deadline.
struct RecoveryEpisodes {
    std::uint16_t number = 0;
    // The last attempt issued in the episode.
    std::uint16_t attempt = 0;
    // Origin of the open episode; absent when none is open.
    std::optional<std::uint64_t> activeOriginMs;

    bool operator==(const RecoveryEpisodes&) const = default;
};

// One episode of one logical session: the recovery deadline is armed at most once per key.
struct EpisodeKey {
    std::uint64_t session = 0;
    std::uint16_t episode = 0;

    bool operator==(const EpisodeKey&) const = default;
};

enum class TerminalReason : std::uint8_t { exhausted = 1, timedOut = 2, noCommonMode = 3 };

constexpr std::uint8_t wireValue(TerminalReason reason) noexcept {
    return static_cast<std::uint8_t>(reason);
}
// None for 0 and for values above 3.
std::optional<TerminalReason> terminalReasonFromWire(std::uint8_t value) noexcept;
// "exhausted", "timedOut" or "noCommonMode".
std::string_view terminalReasonName(TerminalReason reason) noexcept;

// What the reconciler does after a decoder report.
enum class Verdict : std::uint8_t {
    carryOn = 0,
    // The decoder failed and the tablet tries another one of its own.
    alternativeLeft = 1,
    // The decoder failed and the tablet has nothing left: plan again.
    replan = 2,
};

// The wire record of a planned mode; the mode's decoder class and shape are not sent.
transport::EffectiveMode effectiveModeFromMode(const VideoMode& mode, std::uint8_t reason,
                                               std::uint32_t token, std::uint16_t episode,
                                               std::uint16_t attempt, std::uint32_t remainingMs,
                                               std::vector<transport::ModeAttemptOutcome> history);

// The books of the negotiation with one tablet: logical session, recovery episodes, numbered
// attempts, exclusions and history. A value held and used by the stream mode reconciler on the
// main thread; every operation takes the reconciler's uptime in milliseconds.
struct CompatibilityCoordinator {
    using TokenIssuer = std::function<std::uint32_t()>;

    struct Attempt {
        AttemptHistory::AttemptKey key;
        VideoMode mode;

        bool operator==(const Attempt&) const = default;
    };

    static constexpr std::uint64_t resumeWindowMs = 120'000;
    static constexpr std::uint64_t episodeBudgetMs = 30'000;

    LogicalSession session;
    ModeExclusions exclusions;
    AttemptHistory history;
    RecoveryEpisodes episodes;
    std::optional<Attempt> currentAttempt;
    // Logical sessions begun since the coordinator was made.
    std::uint64_t sessionNumber = 0;
    std::optional<TerminalReason> pendingTerminal;
    TokenIssuer issueToken;

    // Nothing begun; tokens drawn uniformly from 1 to 4,294,967,295 unless `issuer` is given.
    static CompatibilityCoordinator initial(TokenIssuer issuer = {});

    // A tablet with decoder capabilities was admitted: resumes its logical session when it
    // comes back within two minutes with the echoed token, else begins a new one.
    void begin(const std::string& deviceId, std::uint32_t versionCode, std::uint32_t token,
               std::uint64_t nowMs);
    // The next attempt with a planned mode.
    transport::EffectiveMode issue(const VideoMode& mode, std::uint8_t reason, std::uint64_t nowMs);
    // The record that tells the tablet the Mac has stopped trying.
    transport::EffectiveMode terminal(TerminalReason reason, std::uint64_t nowMs);
    Verdict recordOutcome(const transport::DecoderReport& report, std::uint64_t nowMs);
    void noteEncoderFailure(const VideoMode& mode, std::uint64_t nowMs);
    void noteTabletLost(std::uint64_t nowMs);

    // Milliseconds left of the open episode's budget, 0 when none is open.
    std::uint32_t remainingMs(std::uint64_t nowMs) const noexcept;
    EpisodeKey episodeKey() const noexcept { return {sessionNumber, episodes.number}; }

private:
    void openEpisode(std::uint64_t originMs);
};

} // namespace orvane

template <> struct std::hash<orvane::EpisodeKey> {
    std::size_t operator()(const orvane::EpisodeKey& key) const noexcept {
        return std::hash<std::uint64_t>{}(key.session * 0x10001ULL ^ key.episode);
    }
};
