/*
 * Numbers the attempts to find a video mode that works with one tablet, and books how each ended.
 * begin() resumes or resets the session, issue() hands out a planned mode as the current attempt,
 * and recordOutcome() matches the tablet's reports against it. Failures add an exclusion and a
 * history row and open a recovery episode if none is open; a success or terminal() closes it. The
 * open episode's origin drives remainingMs(), and the history travels with every record sent.
 * begin() has to come first, since it sets the token those records carry.
 */
#include "Orvane/negotiation/CompatibilityCoordinator.hpp"

#include "OrvaneTransport/WireFormat.hpp"

#include <algorithm>
#include <limits>
#include <random>

namespace orvane {

namespace {

// The wire's 16-bit counters wrap: 65,535 is followed by 0, never held at the top.
std::uint16_t nextNumber(std::uint16_t number) noexcept {
    return static_cast<std::uint16_t>(number + 1U);
}

// Starts at 1 because token 0 stands for no session in begin() and noteTabletLost().
std::uint32_t randomToken() {
    static thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::uint32_t> distribution(
        1, std::numeric_limits<std::uint32_t>::max());
    return distribution(generator);
}

std::uint8_t outcomeForKind(std::uint8_t kind) noexcept {
    switch (kind) {
    case 1:
        return AttemptOutcome::working;
    case 2:
    case 5:
        return AttemptOutcome::decoderFailed;
    case 3:
    case 4:
        return AttemptOutcome::decoderRejected;
    // Stands for kinds 6 and 7 only because recordOutcome() has already turned away everything
    // outside 1 to 7.
    default:
        return AttemptOutcome::presented;
    }
}

} // namespace

std::optional<TerminalReason> terminalReasonFromWire(std::uint8_t value) noexcept {
    // Checked before the cast, which would otherwise accept a number that has no enumerator.
    if (value >= 1 && value <= 3) {
        return static_cast<TerminalReason>(value);
    }
    return std::nullopt;
}

std::string_view terminalReasonName(TerminalReason reason) noexcept {
    switch (reason) {
    case TerminalReason::exhausted:
        return "exhausted";
    case TerminalReason::timedOut:
        return "timedOut";
    case TerminalReason::noCommonMode:
        return "noCommonMode";
    }
    return "";
}

transport::EffectiveMode effectiveModeFromMode(const VideoMode& mode, std::uint8_t reason,
                                               std::uint32_t token, std::uint16_t episode,
                                               std::uint16_t attempt, std::uint32_t remainingMs,
                                               std::vector<transport::ModeAttemptOutcome> history) {
    transport::EffectiveMode effective;
    effective.sessionToken = token;
    effective.episode = episode;
    effective.attempt = attempt;
    effective.codec = transport::rawValue(wireCodecId(mode.codec));
    effective.profile = mode.profile;
    effective.level = mode.level;
    effective.ladderIndex = static_cast<std::uint8_t>(mode.ladderIndex);
    effective.frameRate = static_cast<std::uint8_t>(mode.frameRate);
    effective.componentIndex = mode.componentIndex;
    effective.avgBitrateCeilingBps = static_cast<std::uint32_t>(mode.averageBitrateCeiling);
    effective.peakBitrateCeilingBps = static_cast<std::uint32_t>(mode.peakBitrateCeiling);
    effective.reason = reason;
    // 0 marks a record that carries a mode; terminal() sends 1 to 3 here.
    effective.terminal = 0;
    effective.remainingMs = remainingMs;
    effective.history = std::move(history);
    effective.rotation = std::nullopt;
    return effective;
}

CompatibilityCoordinator CompatibilityCoordinator::initial(TokenIssuer issuer) {
    CompatibilityCoordinator coordinator;
    coordinator.issueToken = issuer ? std::move(issuer) : TokenIssuer{randomToken};
    return coordinator;
}

void CompatibilityCoordinator::begin(const std::string& deviceId, std::uint32_t versionCode,
                                     std::uint32_t token, std::uint64_t nowMs) {
    const LogicalSession::Tablet tablet{deviceId, versionCode};
    // Compared before subtracting: a clock reading before the loss begins a new session.
    const bool resumes = session.lostAtMs && token != 0 && token == session.token &&
                         session.tablet == tablet && nowMs >= *session.lostAtMs &&
                         nowMs - *session.lostAtMs <= resumeWindowMs;
    // Without a noted loss even the right token begins a new session. After a loss at 10,000 ms, a
    // return at 130,000 still resumes and one at 130,001 does not. Resuming keeps the attempt,
    // exclusions and episode, whose budget has gone on running meanwhile.
    if (resumes) {
        session.lostAtMs.reset();
        return;
    }
    session = {issueToken(), tablet, std::nullopt};
    // Episode numbers restart at 1 below, so this count is what keeps episodeKey() different from
    // one session to the next.
    ++sessionNumber;
    exclusions = {};
    history = {};
    currentAttempt.reset();
    pendingTerminal.reset();
    // The first episode is open from the start, so the search for a first mode is on the budget
    // too; attempt 0 makes the first issue() number 1.
    episodes = {1, 0, nowMs};
}

std::uint32_t CompatibilityCoordinator::remainingMs(std::uint64_t nowMs) const noexcept {
    if (!episodes.activeOriginMs) {
        return 0;
    }
    const std::uint64_t deadline = *episodes.activeOriginMs + episodeBudgetMs;
    // Tested before the subtraction below, which would wrap once the deadline has passed. With an
    // origin of 5,000 the deadline is 35,000, so a reading of 20,000 leaves 15,000.
    if (nowMs >= deadline) {
        return 0;
    }
    // A reading before the origin still has no more than the whole budget left.
    return static_cast<std::uint32_t>(std::min(deadline - nowMs, episodeBudgetMs));
}

transport::EffectiveMode CompatibilityCoordinator::issue(const VideoMode& mode, std::uint8_t reason,
                                                         std::uint64_t nowMs) {
    episodes.attempt = nextNumber(episodes.attempt);
    // Replaces the attempt that reports are matched against, so a late report on the previous one
    // is ignored.
    currentAttempt = Attempt{{episodes.number, episodes.attempt}, mode};
    return effectiveModeFromMode(mode, reason, session.token, episodes.number, episodes.attempt,
                                 remainingMs(nowMs), history.recent());
}

transport::EffectiveMode CompatibilityCoordinator::terminal(TerminalReason reason,
                                                            std::uint64_t /*nowMs*/) {
    pendingTerminal = reason;
    // The closing record takes a number of its own. currentAttempt stays as it was, so a report on
    // the last issued mode is still booked.
    episodes.attempt = nextNumber(episodes.attempt);
    // With no origin left, the next failure opens a new episode with a full budget.
    episodes.activeOriginMs.reset();
    transport::EffectiveMode effective;
    effective.sessionToken = session.token;
    effective.episode = episodes.number;
    effective.attempt = episodes.attempt;
    // No mode is attached, so the component is marked unspecified and the codec fields keep their
    // defaults.
    effective.componentIndex = transport::WireFormat::unspecifiedComponentIndex;
    effective.reason = reason == TerminalReason::noCommonMode ? 1 : 2;
    effective.terminal = wireValue(reason);
    effective.remainingMs = 0;
    effective.history = history.recent();
    return effective;
}

Verdict CompatibilityCoordinator::recordOutcome(const transport::DecoderReport& report,
                                                std::uint64_t nowMs) {
    if (!currentAttempt) {
        return Verdict::carryOn;
    }
    const AttemptHistory::AttemptKey key = currentAttempt->key;
    // Compared with the key of the issued attempt and not with the counters in episodes, which
    // openEpisode() or terminal() may have moved on since.
    if (report.episode != key.episode || report.attempt != key.attempt || report.kind < 1 ||
        report.kind > 7) {
        return Verdict::carryOn;
    }
    const VideoMode& mode = currentAttempt->mode;
    const std::uint8_t component =
        report.componentIndex == transport::WireFormat::unspecifiedComponentIndex
            ? mode.componentIndex
            : report.componentIndex;
    const std::uint8_t outcome = outcomeForKind(report.kind);
    if (outcome == AttemptOutcome::working || outcome == AttemptOutcome::presented) {
        history.record(key, AttemptHistory::outcome(mode, component, outcome));
        // A working or presented mode ends the recovery, so a later failure gets a new episode and
        // its own budget.
        episodes.activeOriginMs.reset();
        return Verdict::carryOn;
    }
    exclusions.decoder.insert(decoderExclusion(mode, component));
    // Appended directly, since record() would drop a failure that follows a success of the same
    // attempt.
    history.append({key, AttemptHistory::outcome(mode, component, outcome)});
    // An open episode keeps its origin, so repeated failures cannot stretch the budget. A report
    // at 50,000 with 4,000 elapsed opens one at 46,000, leaving 26,000.
    if (!episodes.activeOriginMs) {
        // Dated back by the tablet's elapsed time, compared first so that it cannot wrap.
        openEpisode(nowMs >= report.elapsedMs ? nowMs - report.elapsedMs : 0);
    }
    // The current attempt keeps its old key until the next issue(), so reports on the tablet's
    // alternatives still match it.
    return report.alternatesLeft > 0 ? Verdict::alternativeLeft : Verdict::replan;
}

void CompatibilityCoordinator::noteEncoderFailure(const VideoMode& mode, std::uint64_t nowMs) {
    exclusions.encoder.insert(encoderExclusion(mode));
    // Stored without a key, so record() never takes this row for the end of an attempt.
    history.append({std::nullopt, AttemptHistory::outcome(mode, mode.componentIndex,
                                                          AttemptOutcome::encoderFailed)});
    if (!episodes.activeOriginMs) {
        openEpisode(nowMs);
    }
}

void CompatibilityCoordinator::noteTabletLost(std::uint64_t nowMs) {
    // Only the first loss counts; a repeated call would otherwise push the resume window back.
    if (!session.lostAtMs && session.token != 0) {
        session.lostAtMs = nowMs;
    }
}

void CompatibilityCoordinator::openEpisode(std::uint64_t originMs) {
    // The new number changes episodeKey(), which lets the new episode arm its own deadline;
    // attempts start again from 1 at the next issue().
    episodes.number = nextNumber(episodes.number);
    episodes.attempt = 0;
    episodes.activeOriginMs = originMs;
}

} // namespace orvane
