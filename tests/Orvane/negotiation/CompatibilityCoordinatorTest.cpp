/*
 * Drives a CompatibilityCoordinator through a tablet's session and checks the books it keeps: the
 * session token, recovery episodes, attempts, exclusions, outcome history and terminal reason.
 * Time comes in as an argument, so the cases reach exact limits without waiting. A typical test
 * takes begun(), which has a session and an open episode, then issues a mode; report() copies the
 * episode and attempt of that issue, so it must come after issue(). A report that a mode works
 * closes the episode, and a later failure opens the next one. The last tests push the 16-bit
 * counters past 65,535.
 */
#include "Orvane/negotiation/CompatibilityCoordinator.hpp"

#include "OrvaneTransport/FrameCodec.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace orvane {
namespace {

using transport::DecoderReport;
using transport::ModeAttemptOutcome;

// Far enough above zero that a case can lie before it, such as 5,000 ms earlier, without wrapping
// an unsigned time.
constexpr std::uint64_t start = 1'000'000;

VideoMode hevcMode(int ladderIndex = 0, std::uint8_t component = 0) {
    return {VideoCodec::hevc, 16, 50,         ladderIndex, VideoShape::wide, 60,
            component,        1,  12'000'000, 24'000'000};
}

// Tokens 101, 102, ... so that a new logical session shows in its token.
CompatibilityCoordinator coordinator() {
    return CompatibilityCoordinator::initial(
        [next = std::uint32_t{100}]() mutable { return ++next; });
}

// Token 0 is echoed, so a new session starts, with token 101 and episode 1 open since start. No
// mode is issued yet and currentAttempt is still empty.
CompatibilityCoordinator begun() {
    auto books = coordinator();
    books.begin("tablet-1", 42, 0, start);
    return books;
}

// Answers the attempt issued last. It reads currentAttempt without a check, so a mode must have
// been issued before. The default alternatesLeft of 0 makes a failure ask for a replan.
DecoderReport report(const CompatibilityCoordinator& books, std::uint8_t kind,
                     std::uint8_t alternatesLeft = 0, std::uint32_t elapsedMs = 0,
                     std::uint8_t component = 255) {
    DecoderReport r;
    r.sessionToken = books.session.token;
    r.episode = books.currentAttempt->key.episode;
    r.attempt = books.currentAttempt->key.attempt;
    r.kind = kind;
    r.componentIndex = component;
    r.elapsedMs = elapsedMs;
    r.alternatesLeft = alternatesLeft;
    return r;
}

TEST(CompatibilityCoordinatorSession, NewSessionOpensEpisodeOneWithAFreshToken) {
    auto books = coordinator();
    EXPECT_EQ(books.session.token, 0U);
    EXPECT_EQ(books.sessionNumber, 0U);
    books.begin("tablet-1", 42, 0, start);
    EXPECT_EQ(books.session,
              (LogicalSession{101, LogicalSession::Tablet{"tablet-1", 42}, std::nullopt}));
    EXPECT_EQ(books.sessionNumber, 1U);
    EXPECT_EQ(books.episodes, (RecoveryEpisodes{1, 0, start}));

    // Without a token source the coordinator makes its own tokens. Zero must not come out, since a
    // coordinator with no session holds 0 and a tablet that echoes 0 is not resumed.
    const auto randomBooks = CompatibilityCoordinator::initial();
    for (int i = 0; i < 100; ++i) {
        EXPECT_NE(randomBooks.issueToken(), 0U);
    }
}

TEST(CompatibilityCoordinatorSession, ResumesOnlyWithinTwoMinutesForTheSameTabletAndToken) {
    struct Case {
        const char* name;
        std::string deviceId;
        std::uint32_t versionCode;
        bool echoToken;
        std::int64_t afterLossMs;
        bool resumes;
    };
    // The loss is dated start + 500, so the limit falls at 1,000,500 + 120,000 = 1,120,500, which
    // still resumes; 1 ms more does not. If the second noteTabletLost moved the loss to start +
    // 900, the 120,001 case would lie 119,601 ms after it and would resume.
    const std::vector<Case> cases = {
        {"at 120,000 ms", "tablet-1", 42, true, 120'000, true},
        {"at once", "tablet-1", 42, true, 0, true},
        {"at 120,001 ms", "tablet-1", 42, true, 120'001, false},
        {"token 0", "tablet-1", 42, false, 10, false},
        {"updated app", "tablet-1", 43, true, 10, false},
        {"another tablet", "tablet-2", 42, true, 10, false},
        {"clock before the loss", "tablet-1", 42, true, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto books = begun();
        books.issue(hevcMode(), 0, start);
        books.noteEncoderFailure(hevcMode(), start + 10);
        books.noteTabletLost(start + 500);
        books.noteTabletLost(start + 900); // the first loss counts
        const auto before = books;
        const auto token = c.echoToken ? books.session.token : 0U;
        const auto now =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(start + 500) + c.afterLossMs);
        books.begin(c.deviceId, c.versionCode, token, now);
        if (c.resumes) {
            EXPECT_EQ(books.session.token, before.session.token);
            EXPECT_EQ(books.session.lostAtMs, std::nullopt);
            EXPECT_EQ(books.sessionNumber, 1U);
            EXPECT_EQ(books.exclusions, before.exclusions);
            EXPECT_EQ(books.history, before.history);
            EXPECT_EQ(books.episodes, before.episodes);
            EXPECT_EQ(books.currentAttempt, before.currentAttempt);
        } else {
            EXPECT_EQ(books.session.token, 102U);
            EXPECT_EQ(books.session.tablet->deviceId, c.deviceId);
            EXPECT_EQ(books.sessionNumber, 2U);
            EXPECT_TRUE(books.exclusions.empty());
            EXPECT_TRUE(books.history.rows.empty());
            EXPECT_EQ(books.episodes, (RecoveryEpisodes{1, 0, now}));
            EXPECT_EQ(books.currentAttempt, std::nullopt);
        }
    }
}

TEST(CompatibilityCoordinatorSession, LossIsNotedOnlyForABegunSession) {
    auto books = coordinator();
    books.noteTabletLost(start);
    EXPECT_EQ(books.session.lostAtMs, std::nullopt);
    // Not lost: a connected tablet's second admission begins afresh.
    books.begin("tablet-1", 42, 0, start);
    // The tablet and the echoed token both match; what keeps this from resuming is that no loss
    // was noted in between.
    books.begin("tablet-1", 42, books.session.token, start + 1);
    EXPECT_EQ(books.sessionNumber, 2U);
}

TEST(CompatibilityCoordinatorIssue, NumbersAttemptsAndCountsDownTheEpisode) {
    auto books = begun();
    const auto first = books.issue(hevcMode(), 0, start + 250);
    EXPECT_EQ(first.sessionToken, 101U);
    EXPECT_EQ(first.episode, 1);
    EXPECT_EQ(first.attempt, 1);
    EXPECT_EQ(first.remainingMs, 29'750U);
    EXPECT_EQ(first.codec, 2);
    EXPECT_EQ(first.profile, 16);
    EXPECT_EQ(first.level, 50);
    EXPECT_EQ(first.ladderIndex, 0);
    EXPECT_EQ(first.frameRate, 60);
    EXPECT_EQ(first.componentIndex, 0);
    EXPECT_EQ(first.avgBitrateCeilingBps, 12'000'000U);
    EXPECT_EQ(first.peakBitrateCeilingBps, 24'000'000U);
    EXPECT_EQ(first.terminal, 0);
    EXPECT_EQ(first.rotation, std::nullopt);
    EXPECT_TRUE(first.history.empty());

    // Kind 1 closes the episode, but its number stays 1 and the attempts go on counting, so the
    // next issue is attempt 2. With no open episode there is nothing to count down, and
    // remainingMs is 0.
    EXPECT_EQ(books.recordOutcome(report(books, 1), start + 300), Verdict::carryOn);
    EXPECT_EQ(books.episodes.activeOriginMs, std::nullopt);
    const auto second = books.issue(hevcMode(1), 3, start + 400);
    EXPECT_EQ(second.episode, 1);
    EXPECT_EQ(second.attempt, 2);
    EXPECT_EQ(second.remainingMs, 0U);
    EXPECT_EQ(second.reason, 3);
    EXPECT_EQ(second.history, (std::vector<ModeAttemptOutcome>{{2, 16, 0, 60, 0, 1}}));
}

TEST(CompatibilityCoordinatorIssue, RemainingTimeNeverWraps) {
    struct Case {
        std::int64_t sinceOriginMs;
        std::uint32_t remaining;
    };
    // The count stays at 0 from 30,000 ms on. A clock 5,000 ms before the origin gives the full
    // 30,000, not 35,000.
    const std::vector<Case> cases = {
        {0, 30'000}, {29'999, 1}, {30'000, 0}, {30'001, 0}, {500'000, 0}, {-5'000, 30'000},
    };
    for (const auto& c : cases) {
        auto books = begun();
        const auto now =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(start) + c.sinceOriginMs);
        EXPECT_EQ(books.issue(hevcMode(), 0, now).remainingMs, c.remaining) << c.sinceOriginMs;
    }
}

TEST(CompatibilityCoordinatorReports, FailuresExcludeTheDecoderAndAskForAReplanWhenNoneIsLeft) {
    for (const std::uint8_t alternates : {1, 0}) {
        auto books = begun();
        books.issue(hevcMode(2, 3), 0, start);
        const auto verdict = books.recordOutcome(report(books, 2, alternates), start + 100);
        EXPECT_EQ(verdict, alternates > 0 ? Verdict::alternativeLeft : Verdict::replan);
        // 255 names the mode's own component.
        EXPECT_TRUE(books.exclusions.decoder.contains(decoderExclusion(hevcMode(2, 3), 3)));
        EXPECT_EQ(books.history.rows,
                  (std::vector<AttemptHistory::Row>{
                      {AttemptHistory::AttemptKey{1, 1}, {2, 16, 2, 60, 3, 2}}}));
        EXPECT_EQ(books.episodes, (RecoveryEpisodes{1, 1, start}));
    }
}

TEST(CompatibilityCoordinatorReports, KindsMapToOutcomes) {
    struct Case {
        std::uint8_t kind;
        std::uint8_t outcome;
        bool excludes;
    };
    // Kinds 2 and 5 share outcome 2, kinds 3 and 4 share outcome 4, and kinds 6 and 7 share
    // outcome 7. The kinds that exclude, 2 to 5, also leave the episode open; 1, 6 and 7 close it.
    const std::vector<Case> cases = {{1, 1, false}, {2, 2, true},  {3, 4, true}, {4, 4, true},
                                     {5, 2, true},  {6, 7, false}, {7, 7, false}};
    for (const auto& c : cases) {
        auto books = begun();
        books.issue(hevcMode(), 0, start);
        // The report names component 6 while the mode was issued for component 0, so the row and
        // the exclusion must take theirs from the report.
        books.recordOutcome(report(books, c.kind, 1, 0, 6), start);
        ASSERT_EQ(books.history.rows.size(), 1U) << int{c.kind};
        EXPECT_EQ(books.history.rows[0].outcome.outcome, c.outcome);
        EXPECT_EQ(books.history.rows[0].outcome.componentIndex, 6);
        EXPECT_EQ(books.exclusions.decoder.contains(decoderExclusion(hevcMode(), 6)), c.excludes);
        EXPECT_EQ(books.episodes.activeOriginMs.has_value(), c.excludes);
    }
}

TEST(CompatibilityCoordinatorReports, IgnoresReportsItCannotPlace) {
    auto books = begun();
    // Episode 1 and attempt 0 equal the counters right after begin(), so matching on numbers alone
    // would accept this report. The empty currentAttempt has to rule it out.
    EXPECT_EQ(books.recordOutcome(DecoderReport{101, 1, 0, 2, 255, 0, 0, 0, 0}, start),
              Verdict::carryOn); // nothing issued yet
    books.issue(hevcMode(), 0, start);
    books.issue(hevcMode(), 0, start);
    books.issue(hevcMode(), 0, start);
    books.issue(hevcMode(), 0, start); // attempt 4
    // Attempt 4 is current now. The reports below miss by an older attempt, another episode, and a
    // kind just below or just above 1 to 7. A working report also yields carryOn, so the books are
    // compared with this copy as well.
    const auto before = books;
    auto stale = report(books, 2);
    stale.attempt = 3;
    auto otherEpisode = report(books, 2);
    otherEpisode.episode = 2;
    auto kind0 = report(books, 0);
    auto kind8 = report(books, 8);
    for (const auto& r : {stale, otherEpisode, kind0, kind8}) {
        EXPECT_EQ(books.recordOutcome(r, start + 10), Verdict::carryOn);
        EXPECT_EQ(books.exclusions, before.exclusions);
        EXPECT_EQ(books.history, before.history);
        EXPECT_EQ(books.episodes, before.episodes);
    }
    // The token is not compared.
    auto foreignToken = report(books, 2);
    foreignToken.sessionToken = 999;
    EXPECT_EQ(books.recordOutcome(foreignToken, start), Verdict::replan);
}

TEST(CompatibilityCoordinatorReports, FailureAfterTheCloseOpensTheNextEpisodeDatedBack) {
    struct Case {
        std::uint64_t now;
        std::uint32_t elapsed;
        std::uint64_t origin;
    };
    // The origin is the report's time less its elapsed time: 1,010,000 - 4,000 = 1,006,000. When
    // more has elapsed than the clock shows, as in 3,000 - 3,001, the origin stops at 0 and does
    // not wrap to a huge time.
    const std::vector<Case> cases = {
        {start + 10'000, 4'000, start + 6'000},
        {start + 10'000, 0, start + 10'000},
        {3'000, 3'000, 0},
        {3'000, 3'001, 0},
        {3'000, 0xFFFFFFFF, 0},
    };
    for (const auto& c : cases) {
        auto books = begun();
        books.issue(hevcMode(), 0, start);
        // The working report has to come first: with episode 1 still open, the failure would join
        // it and no second episode would start.
        books.recordOutcome(report(books, 1), start);
        books.issue(hevcMode(1), 0, start);
        EXPECT_EQ(books.recordOutcome(report(books, 3, 0, c.elapsed), c.now), Verdict::replan);
        EXPECT_EQ(books.episodes, (RecoveryEpisodes{2, 0, c.origin})) << c.elapsed;
        const auto next = books.issue(hevcMode(2), 0, c.now);
        EXPECT_EQ(next.episode, 2);
        EXPECT_EQ(next.attempt, 1);
    }
}

TEST(CompatibilityCoordinatorHistory, KeepsOneFinalRowPerAttempt) {
    auto sixThenOne = begun();
    // Both orders of the same two reports end in one row with outcome 1. Kind 6 gives outcome 7,
    // which a later 1 replaces, while the reverse leaves the 1 in place.
    sixThenOne.issue(hevcMode(), 0, start);
    sixThenOne.recordOutcome(report(sixThenOne, 6), start);
    sixThenOne.recordOutcome(report(sixThenOne, 1), start);
    EXPECT_EQ(sixThenOne.history.recent(), (std::vector<ModeAttemptOutcome>{{2, 16, 0, 60, 0, 1}}));

    auto oneThenSix = begun();
    oneThenSix.issue(hevcMode(), 0, start);
    oneThenSix.recordOutcome(report(oneThenSix, 1), start);
    oneThenSix.recordOutcome(report(oneThenSix, 6), start);
    EXPECT_EQ(oneThenSix.history.recent(), (std::vector<ModeAttemptOutcome>{{2, 16, 0, 60, 0, 1}}));

    // A repeat of the last row is not added again, even under another attempt's key.
    AttemptHistory history;
    const ModeAttemptOutcome shown{2, 16, 0, 60, 0, 7};
    history.append({AttemptHistory::AttemptKey{1, 1}, {2, 16, 0, 60, 0, 2}});
    history.record({1, 2}, shown);
    history.record({1, 2}, shown);
    EXPECT_EQ(history.rows.size(), 2U);
    // This row has no attempt key and now separates the repeat from its earlier copy. The count of
    // 3 shows that the old row is still found and not doubled.
    history.append({std::nullopt, {2, 16, 0, 60, 0, 5}});
    history.record({1, 2}, shown);
    EXPECT_EQ(history.rows.size(), 3U);
}

TEST(CompatibilityCoordinatorHistory, KeepsSixtyFourRowsAndTellsTheNewestEight) {
    AttemptHistory history;
    // Ladder indices 0 to 64 number the rows. The 65th row pushes out index 0, so the oldest left
    // is 1, and the newest eight are 57 to 64, told oldest first.
    for (int i = 0; i < 65; ++i) {
        history.append({std::nullopt, {1, 3, static_cast<std::uint8_t>(i), 60, 0, 5}});
    }
    ASSERT_EQ(history.rows.size(), 64U);
    EXPECT_EQ(history.rows.front().outcome.ladderIndex, 1);
    const auto recent = history.recent();
    ASSERT_EQ(recent.size(), 8U);
    for (std::size_t i = 0; i < recent.size(); ++i) {
        EXPECT_EQ(recent[i].ladderIndex, 57 + i);
    }
    history.rows.resize(3);
    EXPECT_EQ(history.recent().size(), 3U);
}

TEST(CompatibilityCoordinatorEncoder, FailureExcludesTheSetupAndOpensAnEpisodeWhenNoneIsOpen) {
    auto books = begun();
    books.issue(hevcMode(), 0, start);
    books.recordOutcome(report(books, 1), start);
    // Episode 1 was closed before, so this failure opens episode 2, dated at the failure itself,
    // since no elapsed time comes with it. Its history row carries outcome 5 and no attempt key.
    books.noteEncoderFailure(hevcMode(1, 4), start + 7'000);
    EXPECT_TRUE(books.exclusions.encoder.contains(encoderExclusion(hevcMode(1, 4))));
    EXPECT_TRUE(books.exclusions.decoder.empty());
    EXPECT_EQ(books.history.rows.back(), (AttemptHistory::Row{std::nullopt, {2, 16, 1, 60, 4, 5}}));
    EXPECT_EQ(books.episodes, (RecoveryEpisodes{2, 0, start + 7'000}));
    // A second failure joins the open episode.
    books.noteEncoderFailure(hevcMode(2), start + 9'000);
    EXPECT_EQ(books.episodes, (RecoveryEpisodes{2, 0, start + 7'000}));
}

TEST(CompatibilityCoordinatorTerminal, RecordsCarryTheReasonAndNoMode) {
    struct Case {
        TerminalReason reason;
        std::uint8_t reasonByte;
        std::uint8_t terminalByte;
        std::string_view name;
    };
    // Reason byte 2 covers both exhausted and timedOut, so the terminal byte is what tells them
    // apart, and terminalReasonFromWire reads that one. The two bytes number the causes
    // differently: noCommonMode is 1 in the first and 3 in the second.
    const std::vector<Case> cases = {
        {TerminalReason::noCommonMode, 1, 3, "noCommonMode"},
        {TerminalReason::exhausted, 2, 1, "exhausted"},
        {TerminalReason::timedOut, 2, 2, "timedOut"},
    };
    for (const auto& c : cases) {
        auto books = begun();
        books.issue(hevcMode(), 0, start);
        books.noteEncoderFailure(hevcMode(), start);
        // The record takes number 2, the one after the issued attempt, yet currentAttempt must
        // stay at 1 so that a late report for that mode still finds its place.
        const auto attempt = books.currentAttempt;
        const auto record = books.terminal(c.reason, start + 1'000);
        transport::EffectiveMode expected;
        expected.sessionToken = 101;
        expected.episode = 1;
        expected.attempt = 2;
        expected.componentIndex = 255;
        expected.reason = c.reasonByte;
        expected.terminal = c.terminalByte;
        expected.history = {{2, 16, 0, 60, 0, 5}};
        EXPECT_EQ(record, expected);
        EXPECT_EQ(books.pendingTerminal, c.reason);
        EXPECT_EQ(books.episodes.activeOriginMs, std::nullopt);
        EXPECT_EQ(books.currentAttempt, attempt);
        EXPECT_EQ(terminalReasonName(c.reason), c.name);
        EXPECT_EQ(terminalReasonFromWire(c.terminalByte), c.reason);
    }
    EXPECT_EQ(terminalReasonFromWire(0), std::nullopt);
    EXPECT_EQ(terminalReasonFromWire(4), std::nullopt);

    // A new logical session clears the pending reason.
    auto books = begun();
    books.terminal(TerminalReason::timedOut, start);
    books.begin("tablet-1", 42, 0, start + 1);
    EXPECT_EQ(books.pendingTerminal, std::nullopt);
}

TEST(CompatibilityCoordinatorTerminal, TerminalRecordOnTheWire) {
    auto books = begun();
    books.issue(hevcMode(3, 1), 0, start);
    books.recordOutcome(report(books, 4, 0, 0, 2), start);
    const auto record = books.terminal(TerminalReason::exhausted, start + 10);
    // Numbers go out with the high byte first. The fixed part is 4 + 2 + 2 + 5 + 1 + 8 + 2 + 4 + 1
    // = 29 bytes and a history row adds 6; the length counts neither the type byte nor itself. The
    // row has component 2 from the report, not 1 from the mode.
    const std::vector<std::uint8_t> expected = {
        12,                                // effective mode
        0x00, 0x00, 0x00, 35,              // payload length: 29 + 6
        0x00, 0x00, 0x00, 101,             // token
        0x00, 0x01,                        // episode 1
        0x00, 0x02,                        // attempt 2
        0,    0,    0,    0,   0,          // codec, profile, level, ladder index, frame rate
        255,                               // component
        0,    0,    0,    0,   0, 0, 0, 0, // ceilings
        2,    1,                           // reason, terminal: exhausted
        0,    0,    0,    0,               // remaining
        1,                                 // history count
        2,    16,   3,    60,  2, 4,       // HEVC main, size 3 at 60 on component 2, refused
    };
    EXPECT_EQ(transport::FrameCodec::encode(transport::Message{record}), expected);
}

TEST(CompatibilityCoordinatorCounters, EpisodeNumberWrapsPast65535AndStillChanges) {
    auto books = begun();
    books.issue(hevcMode(), 0, start);
    std::optional<EpisodeKey> previous = books.episodeKey();
    std::uint16_t expectedNumber = 1;
    // The rounds pass the 16-bit limit once: 1 + 70,000 = 70,001, less 65,536, leaves 4,465. The
    // working report must come before the failure in a round, or the failure would join the open
    // episode and the number would stand still.
    for (std::uint32_t round = 0; round < 70'000; ++round) {
        // A working report closes the episode; a failure for the same attempt opens the next.
        ASSERT_EQ(books.recordOutcome(report(books, 1), start), Verdict::carryOn);
        ASSERT_EQ(books.recordOutcome(report(books, 2, 1), start), Verdict::alternativeLeft);
        expectedNumber = static_cast<std::uint16_t>(expectedNumber + 1);
        ASSERT_EQ(books.episodes.number, expectedNumber);
        ASSERT_NE(books.episodeKey(), previous);
        previous = books.episodeKey();
        const auto issued = books.issue(hevcMode(), 0, start);
        ASSERT_EQ(issued.episode, expectedNumber);
        ASSERT_EQ(issued.attempt, 1);
    }
    EXPECT_EQ(books.episodes.number, static_cast<std::uint16_t>(1 + 70'000));
}

TEST(CompatibilityCoordinatorCounters, AttemptWrapsPast65535AndReportsStillMatch) {
    auto books = begun();
    // These issues bring the counter to its largest value, and the next one gives attempt 0. So 0
    // can be a real attempt number; that nothing was issued shows in an empty currentAttempt.
    for (std::uint32_t i = 0; i < 65'535; ++i) {
        books.issue(hevcMode(), 0, start);
    }
    EXPECT_EQ(books.currentAttempt->key.attempt, 65'535);
    EXPECT_EQ(books.issue(hevcMode(), 0, start).attempt, 0);
    EXPECT_EQ(books.terminal(TerminalReason::exhausted, start).attempt, 1);
    EXPECT_EQ(books.currentAttempt->key.attempt, 0);
    // The report carries attempt 0, as terminal() took number 1 without making it current. The
    // terminal record closed the episode, so this failure belongs to the next one.
    EXPECT_EQ(books.recordOutcome(report(books, 5), start), Verdict::replan);
}

} // namespace
} // namespace orvane
