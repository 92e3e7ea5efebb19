/*
 * Drives StreamHost on the harness's simulated clock and links, with a fake encoder, display,
 * supervision and input that append their calls to one shared list, so the order across all of
 * them can be checked. A typical test starts the host, lets a tablet arrive and completes its
 * sends, empties the list with take(), acts, and compares what was added. Posted work waits until
 * the test drives the runtime: runUntilIdle runs what is ready without moving the clock, and
 * advance lets time pass. Waits in the fakes are set through durations, which lets a test step
 * into the middle of a start, a stop or a restore.
 */
#include "Orvane/host/StreamHost.hpp"

#include "Orvane/display/VirtualDisplayController.hpp"
#include "Orvane/pipeline/EncodeError.hpp"
#include "Orvane/shared/EncoderSessionMode.hpp"
#include "tests/Orvane/host/StreamHostFakes.hpp"
#include "tests/Orvane/link/StreamServerHarness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace orvane {
namespace {

using namespace testing::streamhost;

using namespace std::chrono_literals;
using testing::certificateA;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::pairedDevice;
using testing::pairedWith;
using transport::HostSide;
using transport::SessionEnd;
using transport::SessionEndReason;

// The constructor makes the server and then a host on it. Tests that need other collaborators set
// the members first and call makeHost again, since a host takes them when it is made.
class StreamHostTest : public testing::StreamServerHarness {
protected:
    StreamHostTest() {
        // Without display settings a tablet that reports no decoders gets its video at once.
        make(pairedWith({pairedDevice("tab", "Tab", certificateA)}, false));
        makeHost(nullptr);
    }

    void makeHost(std::shared_ptr<EncoderCapabilitiesProbe> encoderCapabilities,
                  std::optional<std::string> refusal = std::nullopt) {
        // The new host is made before the assignment lets the old one go. Tests that need the old
        // one gone first reset host themselves.
        host = StreamHost::make({
            .runtime = runtime,
            .virtualDisplay = display,
            .encoder = encoder,
            .server = server,
            .packetSink = std::make_shared<NullSink>(),
            .supervision = supervision,
            .input = input,
            .displaySize =
                [](std::uint32_t) {
                    return std::optional(PixelSize{2560, 1600});
                },
            .sleepSide =
                [this](std::optional<std::uint32_t> id) {
                    // Keeps the ID the host asked about, so a test can tell a question without a
                    // display from no question at all. The answer, left, differs from the unknown
                    // sent at a user's stop.
                    sideAskedFor.push_back(id);
                    return HostSide::left;
                },
            .loadTuning = {},
            .moveOverSnapshot = moveOverSnapshot,
            .displaySettings = nullptr,
            .timing = &timing,
            .screenArrangement = nullptr,
            .issueToken = [] { return 42u; },
            .now = [this] { return runtime.mediaMicros() / 1000; },
            .choicesStore = nullptr,
            .anchorScreens = nullptr,
            .displayWaits = displayWaits,
            .encoderCapabilities = std::move(encoderCapabilities),
            .refusal = std::move(refusal),
        });
        // The callback belongs to the host object, so it is set again for each one made here.
        host->onEncoderRestartRequired = [this] { ++restartRequests; };
    }

    ~StreamHostTest() override {
        // Queued work runs out after the host is gone but before the fakes and the list are
        // destroyed.
        host.reset();
        runtime.runUntilIdle();
    }

    // Runs a start to its end; the error it threw, if any.
    std::exception_ptr startAndWait(VideoCodec codec = VideoCodec::hevc) {
        // Two levels keep three results apart: an empty optional means the start has not ended, a
        // null pointer inside means it succeeded, and any other pointer is its error. It is shared
        // so that a start still waiting can write to it after this method has returned.
        auto outcome = std::make_shared<std::optional<std::exception_ptr>>();
        runtime.startTask([this, codec, outcome](platform::CancellationToken) -> QCoro::Task<void> {
            std::exception_ptr failure;
            try {
                co_await host->start(codec);
            } catch (...) {
                failure = std::current_exception();
            }
            *outcome = failure;
        });
        // The clock stands still here, so the fakes' settle and start times must be zero, or the
        // start is reported as not ended.
        runtime.runUntilIdle();
        EXPECT_TRUE(outcome->has_value()) << "the start did not end";
        return outcome->value_or(nullptr);
    }

    // Unlike startAndWait this does not drive the runtime, so the caller can act while the start
    // is under way. The caller's list is held by reference and must outlive the task.
    platform::TaskHandle startTask(std::vector<std::string>& outcomes) {
        return runtime.startTask(
            [this, &outcomes](platform::CancellationToken) -> QCoro::Task<void> {
                try {
                    co_await host->start(VideoCodec::hevc);
                    outcomes.push_back("started");
                } catch (const platform::CancellationError&) {
                    outcomes.push_back("cancelled");
                } catch (const std::exception& e) {
                    outcomes.push_back(e.what());
                }
            });
    }

    void stopAndWait(StreamStopReason reason) {
        runtime.startTask([this, reason](platform::CancellationToken) -> QCoro::Task<void> {
            co_await host->stop(reason);
        });
        // The clock does not move, so a stop that had to sit out a wait would still be unfinished
        // when this returns.
        runtime.runUntilIdle();
    }

    // Empties the list as it hands it over, so the next check sees just what happened since.
    std::vector<std::string> take() { return std::exchange(hostEvents, {}); }

    // The fakes below write to this list, so it is declared before them.
    std::vector<std::string> hostEvents;
    FakeDisplay display{runtime, hostEvents};
    std::shared_ptr<FakeEncoding> encoder = std::make_shared<FakeEncoding>(runtime, hostEvents);
    std::shared_ptr<FakeSupervision> supervision = std::make_shared<FakeSupervision>(hostEvents);
    std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>(hostEvents);
    std::vector<std::optional<std::uint32_t>> sideAskedFor;
    int restartRequests = 0;
    RecordingTiming timing;
    // Shared with the host, so a test can sleep on it and see the host's stop end that sleep.
    std::shared_ptr<platform::CancellableSleeps> displayWaits =
        std::make_shared<platform::CancellableSleeps>(runtime, platform::Clock::continuous);
    // Read by makeHost.
    StreamHost::MoveOverSnapshot moveOverSnapshot = nullptr;
    std::shared_ptr<StreamHost> host;
};

// Built by the same factory as the fake's error, so the checks do not depend on its exact wording.
const std::string mirrorError =
    VirtualDisplayError::creationFailed("the display stayed a mirror").what();

// A tablet that reports no decoders: it gets video in the session's default setup.
transport::ClientFeatures legacyFeatures(std::uint32_t flags = 0) {
    transport::ClientFeatures features;
    features.flags = flags;
    return features;
}

// The pointer must not be null, since rethrowing a null one is undefined; callers assert that
// first.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST_F(StreamHostTest, AStartBringsUpTheDisplayThenTheSessionThenSupervisionAndTheListener) {
    // With the permission granted there would be no request to count at the end of this test.
    input->granted = false;
    EXPECT_EQ(startAndWait(), nullptr);
    // The session starts on a display that has settled, and input is pointed at display 7 before
    // the encoder runs. Supervision comes after the encoder, so it never watches a display without
    // a session in this start.
    EXPECT_THAT(take(),
                ElementsAre("create", "settled", "input on 7", "encoder start", "supervise 7"));
    EXPECT_NE(server->listener(), nullptr);
    EXPECT_NE(advertiser->current(), std::nullopt);
    EXPECT_EQ(host->servingState(), HostServingState::streaming);
    EXPECT_FALSE(host->isStarting());
    EXPECT_TRUE(host->hasEncoder());
    // Asked at every completed start while the permission is missing.
    EXPECT_EQ(input->accessRequests, 1);
}

TEST_F(StreamHostTest, TheRestartGateRefusesAfterTheThirdHungEncoderAndReleasesTheDisplay) {
    // The display is made by hand so that there is something to release: the gate refuses before
    // the start would create one, which is why no create follows in the list.
    display.create();
    take();
    encoder->abandoned = 3;
    const auto failure = startAndWait();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(describe(failure), EncodeError::restartRequired().description());
    EXPECT_THAT(take(), ElementsAre("release"));
    EXPECT_EQ(display.currentDisplayID(), std::nullopt);
    EXPECT_FALSE(host->isStarting());
    // The gate throws the error but does not ask for a restart itself, unlike a session start that
    // fails with the same error.
    EXPECT_EQ(restartRequests, 0);

    // Two abandoned encoders are still below the limit, so the same host starts normally.
    encoder->abandoned = 2;
    EXPECT_EQ(startAndWait(), nullptr);
}

// A host that serves no tablet (its folders are not the user's alone) refuses every start with
// the reason, before the move-over reading, the display, the encoder or the listener; nothing
// came and went for the user to wonder at.
TEST_F(StreamHostTest, AHostThatServesNoTabletRefusesEveryStartBeforeMakingAnything) {
    const std::string reason = "/tmp/shared/Orvane belongs to another user (nobody)";
    bool readMoveOver = false;
    // Set before makeHost, which hands it to the host. The flag shows whether the refusal came
    // before this reading.
    moveOverSnapshot = [&readMoveOver](const VideoStreamServer&,
                                       platform::CancellationToken) -> QCoro::Task<void> {
        readMoveOver = true;
        co_return;
    };
    makeHost(nullptr, reason);
    // The second attempt shows that the refusal stands and is not used up by the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto failure = startAndWait();
        ASSERT_NE(failure, nullptr);
        try {
            std::rethrow_exception(failure);
        } catch (const HostRefusedError& refused) {
            EXPECT_EQ(refused.description(), reason);
        } catch (...) {
            ADD_FAILURE() << describe(failure);
        }
    }
    EXPECT_THAT(take(), IsEmpty());
    EXPECT_FALSE(readMoveOver);
    EXPECT_EQ(server->listener(), nullptr);
    EXPECT_FALSE(host->isStarting());
    EXPECT_EQ(host->servingState(), HostServingState::idle);
}

TEST_F(StreamHostTest, ADisplayThatDoesNotSettleIsReleasedAndNothingElseStarts) {
    // One failure is queued, and the fake uses it up at the next settle.
    display.settleFailures = 1;
    const auto failure = startAndWait();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(describe(failure), mirrorError);
    // There is no settled, input or encoder entry: the start goes no further, and what it made is
    // released.
    EXPECT_THAT(take(), ElementsAre("create", "release"));
    EXPECT_FALSE(host->isStarting());
    EXPECT_EQ(server->listener(), nullptr);
    EXPECT_EQ(host->servingState(), HostServingState::idle);
}

TEST_F(StreamHostTest, AListenerFailureUnwindsTheStartInOrder) {
    // The listener is the last step of a start, so its failure makes the host undo all the earlier
    // ones.
    bindError = platform::NetworkError(98, "Address already in use");
    // A failed start leaves the serving state as it found it.
    host->setServingState(HostServingState::recovering);
    // The start moves the generation on by one. The check below asks for more than that, which
    // shows that the reset moved it again.
    const auto generationBefore = host->modeReconciler()->sessionGeneration();
    const auto failure = startAndWait();
    ASSERT_NE(failure, nullptr);
    EXPECT_THAT(take(), ElementsAre("create", "settled", "input on 7", "encoder start",
                                    "supervise 7", "unsupervise", "encoder stop",
                                    // the server's stop reports its drop
                                    "release input", "client gone", "no planned mode", "input off",
                                    "release"));
    // The reconciler was reset: its session is over.
    EXPECT_GT(host->modeReconciler()->sessionGeneration(), generationBefore + 1);
    EXPECT_EQ(server->listener(), nullptr);
    EXPECT_EQ(advertiser->current(), std::nullopt);
    EXPECT_FALSE(host->hasEncoder());
    EXPECT_EQ(host->servingState(), HostServingState::recovering);
    EXPECT_FALSE(host->isStarting());
    EXPECT_EQ(restartRequests, 0);
}

TEST_F(StreamHostTest, ASessionStartThatNeedsARestartUnwindsAndAsksForOne) {
    // The encoder's next start throws this. It comes after the display and before supervision, so
    // the list below has no supervise entry, yet the unwinding still goes through unsupervise and
    // the encoder's stop.
    encoder->failures = {EncodeError::restartRequired()};
    const auto failure = startAndWait();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(describe(failure), EncodeError::restartRequired().description());
    EXPECT_THAT(take(), ElementsAre("create", "settled", "input on 7", "encoder start",
                                    "unsupervise", "encoder stop", "release input", "client gone",
                                    "no planned mode", "input off", "release"));
    // An error of this kind out of the session start asks for a restart once; the listener failure
    // in the test above asked for none.
    EXPECT_EQ(restartRequests, 1);
    EXPECT_FALSE(host->isStarting());
}

TEST_F(StreamHostTest, ASecondStartJoinsTheOneUnderWayAndSharesItsOutcome) {
    // At 500 ms the first start is halfway through settling, so the second call finds it under way
    // and joins it.
    display.settleTime = 1s;
    std::vector<std::string> outcomes;
    startTask(outcomes);
    runtime.advance(500ms);
    EXPECT_TRUE(host->isStarting());
    startTask(outcomes);
    runtime.advance(2s);
    EXPECT_THAT(outcomes, ElementsAre("started", "started"));
    // A second start of its own would have made a second display.
    EXPECT_EQ(display.creates, 1);
    EXPECT_EQ(display.currentDisplayID(), displayID);
    EXPECT_EQ(host->servingState(), HostServingState::streaming);

    // A failure reaches both.
    stopAndWait(StreamStopReason::user);
    outcomes.clear();
    // Just one settle fails. If the second call began a start of its own, that one would succeed;
    // the same error in both outcomes shows that they share one start.
    display.settleFailures = 1;
    startTask(outcomes);
    runtime.advance(500ms);
    startTask(outcomes);
    runtime.advance(2s);
    EXPECT_THAT(outcomes, ElementsAre(mirrorError, mirrorError));
}

TEST_F(StreamHostTest, AStopDuringTheStartWinsAndTheStartUnwinds) {
    // The two places a start can be held in: the display's settling and the encoder's start. The
    // 500 ms below fall in the middle of either wait.
    struct Case {
        const char* where;
        platform::Duration settleTime;
        platform::Duration encoderStartTime;
    };
    for (const Case& c :
         {Case{"while settling", 1s, 0s}, Case{"while starting the session", 0s, 1s}}) {
        SCOPED_TRACE(c.where);
        display.settleTime = c.settleTime;
        encoder->startTime = c.encoderStartTime;
        std::vector<std::string> outcomes;
        startTask(outcomes);
        runtime.advance(500ms);
        ASSERT_TRUE(host->isStarting());
        stopAndWait(StreamStopReason::user);
        // Idle already, although a start held in the encoder may still have to unwind.
        EXPECT_EQ(host->servingState(), HostServingState::idle);
        // Time enough for the rest of the 1 s wait to run out, so that a stopped start which
        // carried on regardless would show in the checks below.
        runtime.advance(2s);
        EXPECT_THAT(outcomes, ElementsAre("cancelled"));
        EXPECT_EQ(host->servingState(), HostServingState::idle);
        EXPECT_FALSE(host->isStarting());
        EXPECT_EQ(server->listener(), nullptr);
        EXPECT_EQ(display.currentDisplayID(), std::nullopt);
        EXPECT_FALSE(host->hasEncoder());
        EXPECT_EQ(input->active, std::nullopt);

        // A start after the stop begins afresh rather than joining the stopped one.
        display.settleTime = 0s;
        encoder->startTime = 0s;
        EXPECT_EQ(startAndWait(), nullptr);
        EXPECT_EQ(host->servingState(), HostServingState::streaming);
        stopAndWait(StreamStopReason::user);
        take();
    }
}

TEST_F(StreamHostTest, AStopCutsTheStartsSettleWaitShort) {
    display.settleTime = 10s;
    std::vector<std::string> outcomes;
    startTask(outcomes);
    runtime.advance(500ms);
    ASSERT_TRUE(host->isStarting());
    stopAndWait(StreamStopReason::user);
    // No time has passed since the stop, with 9.5 s of settling still to go, so the wait was cut
    // off and did not run out.
    EXPECT_THAT(outcomes, ElementsAre("cancelled"));
    EXPECT_FALSE(host->isStarting());
    EXPECT_EQ(display.currentDisplayID(), std::nullopt);

    // A start right after it keeps its own display.
    display.settleTime = 1s;
    startTask(outcomes);
    // Goes past the point where the first start's 10 s would have ended. Anything left over from
    // it would by then have taken the new display away.
    runtime.advance(12s);
    EXPECT_THAT(outcomes, ElementsAre("cancelled", "started"));
    EXPECT_EQ(display.currentDisplayID(), displayID);
    EXPECT_EQ(host->servingState(), HostServingState::streaming);
}

// The quit ends a start under way as a stop does: its settle wait ends at once, a session that
// was starting unwinds, and what it made goes; the quit learns when it has ended. From then on
// no start makes anything.
TEST_F(StreamHostTest, TheQuitEndsAStartUnderWayAndNothingStartsAfterIt) {
    struct Case {
        const char* where;
        platform::Duration readingTime;
        platform::Duration settleTime;
        platform::Duration encoderStartTime;
        // From the quit to the end of the start. The two waits end at once; an encoder start is
        // not cut short, so with 1 s needed and 500 ms gone the remaining 500 ms pass first.
        platform::Duration endsAfter;
    };
    for (const Case& c : {Case{"while reading today's display", 10s, 0s, 0s, 0s},
                          Case{"while settling", 0s, 10s, 0s, 0s},
                          Case{"while starting the session", 0s, 0s, 1s, 500ms},
                          Case{"with no start under way", 0s, 0s, 0s, 0s}}) {
        SCOPED_TRACE(c.where);
        // The move-over reading makes a display of its own, which its token takes away.
        std::vector<std::string> readings;
        // The time is copied into the closure, while readings is held by reference and so is
        // declared outside the host's new start. The token ends the sleep, and the entry tells
        // which way it ended.
        moveOverSnapshot = [this, &readings, time = c.readingTime](
                               const VideoStreamServer&,
                               platform::CancellationToken token) -> QCoro::Task<void> {
            try {
                co_await runtime.sleep(time, platform::Clock::continuous, token);
                readings.push_back("read");
            } catch (const platform::CancellationError&) {
                readings.push_back("ended");
            }
        };
        // A host that has been through a quit starts nothing again, so each case needs a fresh
        // one. The old one is let go completely before its successor takes over the server.
        host.reset();
        runtime.runUntilIdle();
        makeHost(nullptr);
        hostEvents.clear();
        display.settleTime = c.settleTime;
        encoder->startTime = c.encoderStartTime;
        std::vector<std::string> outcomes;
        // The last case has no times at all and leaves outcomes empty, which the checks below use
        // to skip it.
        if (c.readingTime + c.settleTime + c.encoderStartTime > 0s) {
            startTask(outcomes);
            runtime.advance(500ms);
            ASSERT_TRUE(host->isStarting());
        }
        const platform::ClockTime quitAt = runtime.now(platform::Clock::continuous);
        const platform::Completion<void> ended = host->endForQuit();
        // As the quit does next.
        display.remove();
        // Stays empty if the end is not reached within the 5 s below, which then fails the
        // comparison.
        std::optional<platform::Duration> endedAfter;
        runtime.startTask([&](platform::CancellationToken) -> QCoro::Task<void> {
            co_await ended;
            endedAfter = runtime.now(platform::Clock::continuous) - quitAt;
        });
        runtime.advance(5s);
        EXPECT_EQ(endedAfter, c.endsAfter);
        if (!outcomes.empty()) {
            EXPECT_THAT(outcomes, ElementsAre("cancelled"));
            // With a reading time of zero the reading is over before the quit, so it says read;
            // with 10 s the quit ends it halfway.
            EXPECT_THAT(readings, ElementsAre(c.readingTime > 0s ? "ended" : "read"));
        }
        EXPECT_FALSE(host->hasEncoder());
        EXPECT_EQ(host->servingState(), HostServingState::idle);

        // A start after the quit (a resume or a wake that comes late) makes nothing.
        const int creates = display.creates;
        startTask(outcomes);
        runtime.advance(5s);
        // The list may hold the cancelled start from before the quit, so the last entry is the one
        // that counts.
        EXPECT_EQ(outcomes.back(), "cancelled");
        EXPECT_EQ(display.creates, creates);
        EXPECT_EQ(display.currentDisplayID(), std::nullopt);
        EXPECT_FALSE(host->hasEncoder());
    }
}

TEST_F(StreamHostTest, AStopTellsTheTabletByReasonAndLeavesEverythingIdle) {
    struct Case {
        StreamStopReason reason;
        std::uint32_t flags;
        // Empty when the tablet is to be closed without a message.
        std::optional<SessionEnd> told;
    };
    // The tablet's flags decide whether it is told. A stop for sleep is announced only to a tablet
    // that also has the going-to-sleep flag: with sessionEnd alone it gets nothing, rather than
    // another reason. A required restart is not announced even with both flags.
    const auto sessionEnd = transport::WireFormat::featureUnderstandsSessionEnd;
    const auto goingToSleep = transport::WireFormat::featureUnderstandsGoingToSleep;
    const std::vector<Case> cases = {
        {StreamStopReason::user, sessionEnd,
         SessionEnd{SessionEndReason::sharingStopped, HostSide::unknown}},
        {StreamStopReason::user, 0, std::nullopt},
        {StreamStopReason::sleep, sessionEnd | goingToSleep,
         SessionEnd{SessionEndReason::goingToSleep, HostSide::left}},
        {StreamStopReason::sleep, sessionEnd, std::nullopt},
        {StreamStopReason::restartRequired, sessionEnd | goingToSleep, std::nullopt},
    };
    // One start and stop moves the stage log on by one session, so the count is carried from case
    // to case.
    std::int64_t stageSessions = host->stageLog().session();
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reason));
        SCOPED_TRACE(c.flags);
        ASSERT_EQ(startAndWait(), nullptr);
        auto tablet = arrive("tab", certificateA, legacyFeatures(c.flags));
        runtime.runUntilIdle();
        // The sends of the admission are completed first, so that the count taken below changes
        // only through the stop.
        tablet->completeAllSends();
        runtime.runUntilIdle();
        take();
        sideAskedFor.clear();
        const auto sendsBefore = tablet->sendCount();

        stopAndWait(StreamStopReason(c.reason));
        // The drop reached the host before anything was sent, the tablet part before the
        // encoder stopped.
        EXPECT_THAT(take(),
                    ElementsAre("unsupervise", "release input", "client gone", "no planned mode",
                                "encoder stop", "release input", "input off", "release"));
        EXPECT_EQ(server->listener(), nullptr);
        EXPECT_EQ(advertiser->current(), std::nullopt);
        if (c.told) {
            // Exactly one more message, and the connection stays open so that it can get out;
            // after 300 ms it is closed. A tablet that is not told is closed at once.
            ASSERT_EQ(tablet->sendCount(), sendsBefore + 1);
            EXPECT_EQ(std::get<SessionEnd>(testing::sentMessages(*tablet).back()), *c.told);
            EXPECT_FALSE(tablet->isCancelled());
            runtime.advance(300ms);
        } else {
            EXPECT_EQ(tablet->sendCount(), sendsBefore);
        }
        EXPECT_TRUE(tablet->isCancelled());
        // The side matters for sleep alone. The recorded ID shows that the question is asked while
        // the display still exists.
        EXPECT_EQ(sideAskedFor, c.reason == StreamStopReason::sleep
                                    ? std::vector<std::optional<std::uint32_t>>{displayID}
                                    : std::vector<std::optional<std::uint32_t>>{});
        EXPECT_EQ(host->servingState(), HostServingState::idle);
        EXPECT_FALSE(host->hasEncoder());
        EXPECT_EQ(display.currentDisplayID(), std::nullopt);
        EXPECT_EQ(host->stageLog().session(), stageSessions + 1);
        stageSessions = host->stageLog().session();
    }
}

// Nobody is connected to hear the side, but the question is asked all the same.
TEST_F(StreamHostTest, AStopWithoutATabletStillComputesTheSleepSideAndStopsTheServer) {
    ASSERT_EQ(startAndWait(), nullptr);
    take();
    stopAndWait(StreamStopReason::sleep);
    EXPECT_EQ(sideAskedFor, (std::vector<std::optional<std::uint32_t>>{displayID}));
    EXPECT_EQ(server->listener(), nullptr);
    EXPECT_EQ(host->servingState(), HostServingState::idle);

    // A stop from any state ends idle, with no display to ask about.
    host->setServingState(HostServingState::failed);
    stopAndWait(StreamStopReason::sleep);
    EXPECT_EQ(sideAskedFor.back(), std::nullopt);
    EXPECT_EQ(host->servingState(), HostServingState::idle);
}

// A display operation or a screen move reading the displays back gives up at the stop, not
// seconds later.
TEST_F(StreamHostTest, AStopEndsTheDisplayWaitsUnderWay) {
    ASSERT_EQ(startAndWait(), nullptr);
    std::optional<std::string> ended;
    runtime.startTask([this, &ended](platform::CancellationToken) -> QCoro::Task<void> {
        try {
            // Sleeps on the waits the host was given, as the host's own display work would.
            co_await displayWaits->sleep(2s);
            ended = "slept";
        } catch (const platform::CancellationError&) {
            ended = "cancelled";
        }
    });
    runtime.runUntilIdle();
    const auto before = runtime.now(platform::Clock::continuous);
    stopAndWait(StreamStopReason::user);
    EXPECT_EQ(ended, "cancelled");
    // The clock has not moved, so the 2 s wait was ended by the stop and not by time.
    EXPECT_EQ(runtime.now(platform::Clock::continuous), before);
}

TEST_F(StreamHostTest, ATabletIsAdmittedItsInputReachesTheInjectorAndItsLinkPicksTheTuning) {
    ASSERT_EQ(startAndWait(), nullptr);
    take();
    auto tablet = arrive("tab", certificateA, legacyFeatures());
    runtime.runUntilIdle();
    tablet->completeAllSends();
    runtime.runUntilIdle();
    // Over the network: wireless; an encoder ran, so its tuning was applied before admission.
    EXPECT_EQ(encoder->client, TuningProfile::wireless);
    EXPECT_THAT(take(), ::testing::Contains("tuning applied"));
    EXPECT_TRUE(server->videoOpened());
    EXPECT_FALSE(input->paused);
    // The host numbers the connection before the reconciler admits it.
    ASSERT_FALSE(timing.lines.empty());
    // The timing record's first line is the connection itself, so the number was given before
    // anything the admission recorded.
    EXPECT_EQ(timing.lines.front(), "connect");

    transport::InputEvent event;
    event.kind = 2;
    event.x = 100;
    const int trafficBefore = input->traffic;
    deliver(tablet, {event});
    // The event arrives unchanged and at once: a press is not held back for a frame.
    EXPECT_THAT(input->injected, ElementsAre(event));
    // Whatever the tablet sends tells the injector that it is still there.
    EXPECT_GT(input->traffic, trafficBefore);

    // A flood of moves reaches the injector once per frame, the last one standing for the rest.
    std::vector<transport::InputEvent> moves(500, event);
    for (std::size_t i = 0; i < moves.size(); ++i) {
        moves[i].kind = 1;
        moves[i].x = static_cast<std::uint16_t>(i);
    }
    input->injected.clear();
    deliver(tablet, std::vector<transport::Message>(moves.begin(), moves.end()));
    runtime.advance(InputCoalescer::frame);
    EXPECT_THAT(input->injected, ElementsAre(moves.front(), moves.back()));
}

// The host is not started here, so there is no encoder. The profile's choice is still handed to
// the encoding for later, but no tuning is applied.
TEST_F(StreamHostTest, TuningIsReappliedOnlyWhileAnEncoderExistsAndALoopbackTabletGetsCable) {
    ClientProfile profile;
    profile.isLoopback = true;
    profile.requestsKeyframes = true;
    server->onClientProfile(profile);
    runtime.runUntilIdle();
    EXPECT_EQ(encoder->client, TuningProfile::cable);
    EXPECT_TRUE(encoder->clientRequestsKeyframes);
    EXPECT_THAT(take(), ::testing::Not(::testing::Contains("tuning applied")));
}

TEST_F(StreamHostTest, TheEncodersAreMeasuredOnlyOnceNoTabletIsConnected) {
    int measured = 0;
    EncoderCapabilitiesProbe::Source source;
    // The source only counts its calls and then fails, since the test is about when it is asked
    // and not about what it finds.
    source.measure = [&measured](platform::CancellationToken) -> EncoderMeasurement {
        ++measured;
        throw std::runtime_error("not measured here");
    };
    auto probe = std::make_shared<EncoderCapabilitiesProbe>(runtime, source);
    host.reset();
    // The measurement begins with the host; a tablet that comes first holds it back.
    makeHost(probe);
    // Reported before the runtime is driven, so the measurement has not had a chance to begin. Ten
    // minutes later it still waits for the drop.
    server->onClientProfile(ClientProfile{});
    runtime.advance(10min);
    EXPECT_EQ(measured, 0);
    server->onClientDropped(ClientDropCause::transportLost);
    runtime.runUntilIdle();
    EXPECT_EQ(measured, 1);
}

// A tablet whose connection is lost leaves its display for it to come back; once it has stayed
// away for three seconds, the windows on that display come to the main screen.
TEST_F(StreamHostTest, ALostTabletsDisplayStaysAndItsWindowsComeHomeOnceItHasStayedAway) {
    ASSERT_EQ(startAndWait(), nullptr);
    auto tablet = arrive("tab", certificateA, legacyFeatures());
    runtime.runUntilIdle();
    tablet->completeAllSends();
    runtime.runUntilIdle();
    take();

    // The connection fails from outside, which is what makes the host treat the tablet as lost and
    // not as let go.
    tablet->setState(platform::ConnectionState::failed,
                     platform::NetworkError(ECONNRESET, "Connection reset"));
    // The two steps straddle the limit: at 2.9 s the windows are still where they were, at 3.1 s
    // they have been moved.
    runtime.advance(StreamHost::windowsHomeAfter - 100ms);
    EXPECT_THAT(take(), ::testing::Not(::testing::Contains("windows home")));
    runtime.advance(200ms);
    EXPECT_THAT(take(), ::testing::Contains("windows home"));
    EXPECT_EQ(display.currentDisplayID(), displayID);
    // The wait is not armed again after it has run out, and the display itself stays in place.
    runtime.advance(1min);
    EXPECT_THAT(take(), ::testing::Not(::testing::Contains("windows home"))) << "once";
}

// What ends the wait: the tablet that comes back, a stop (which takes the display and its
// windows away itself), and a drop of the host's own (the tablet comes back with new settings).
TEST_F(StreamHostTest, ATabletBackAStopOrTheHostsOwnDropLeaveTheWindowsWhereTheyAre) {
    struct Case {
        const char* name;
        // Whether the connection fails before the action; in the last case the host's own close is
        // the action.
        bool lost;
        std::function<void()> then;
    };
    const std::vector<Case> cases{
        {"the tablet is back within the wait", true,
         [this] {
             runtime.advance(1s);
             auto back = arrive("tab", certificateA, legacyFeatures());
             runtime.runUntilIdle();
             back->completeAllSends();
             runtime.runUntilIdle();
         }},
        {"a stop within the wait", true,
         [this] {
             runtime.advance(1s);
             stopAndWait(StreamStopReason::user);
         }},
        {"the host let the tablet go", false,
         [this] { server->closeConnection("a new resolution"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(startAndWait(), nullptr);
        auto tablet = arrive("tab", certificateA, legacyFeatures());
        runtime.runUntilIdle();
        tablet->completeAllSends();
        runtime.runUntilIdle();
        if (c.lost) {
            tablet->setState(platform::ConnectionState::failed,
                             platform::NetworkError(ECONNRESET, "Connection reset"));
            runtime.runUntilIdle();
        }
        take();
        c.then();
        // Three times the wait, so a timer that was left running, or restarted by the action,
        // would have fired by now.
        runtime.advance(StreamHost::windowsHomeAfter * 3);
        EXPECT_THAT(take(), ::testing::Not(::testing::Contains("windows home")));
        // Brings the host back to idle for the next case. After the case that stops it already,
        // this second stop changes nothing.
        stopAndWait(StreamStopReason::user);
    }
}

TEST_F(StreamHostTest, AProfileWhileParkedWaitsForTheRestoreAndIsDroppedWhenItFails) {
    ASSERT_EQ(startAndWait(), nullptr);
    // A terminal result stops the encoder, then parks.
    runtime.startTask(
        [this](platform::CancellationToken) -> QCoro::Task<void> { co_await encoder->stop(); });
    runtime.runUntilIdle();
    take();
    host->modeReconciler()->onTerminal();
    // The runtime is not driven in between, so the display is parked within the call itself.
    EXPECT_THAT(take(), ElementsAre("unsupervise", "release input", "input off", "release"));
    EXPECT_TRUE(host->parking().isParked());

    // The restore fails: the reconciler never sees the tablet (its admission would start an
    // encoder).
    display.settleFailures = 1;
    auto tablet = arrive("tab", certificateA, legacyFeatures());
    runtime.runUntilIdle();
    tablet->completeAllSends();
    runtime.runUntilIdle();
    EXPECT_THAT(take(), ::testing::Not(::testing::Contains("encoder start")));
    EXPECT_FALSE(host->hasEncoder());
    // Not even the connection was recorded, so the profile was dropped before it was admitted.
    EXPECT_THAT(timing.lines, IsEmpty());

    // The next profile brings the display back with a session on it, then admits the tablet.
    tablet->cancel();
    runtime.runUntilIdle();
    tablet = arrive("tab", certificateA, legacyFeatures());
    runtime.runUntilIdle();
    tablet->completeAllSends();
    runtime.runUntilIdle();
    const auto events = take();
    EXPECT_THAT(events, ::testing::IsSupersetOf(
                            {"create", "settled", "input on 7", "supervise 7", "encoder start"}));
    EXPECT_FALSE(host->parking().isParked());
    EXPECT_TRUE(host->hasEncoder());
    EXPECT_EQ(input->active, displayID);
    EXPECT_EQ(timing.lines.front(), "connect");
}

TEST_F(StreamHostTest, AStopCutsTheRestoreOfAParkedDisplayShort) {
    ASSERT_EQ(startAndWait(), nullptr);
    runtime.startTask(
        [this](platform::CancellationToken) -> QCoro::Task<void> { co_await encoder->stop(); });
    runtime.runUntilIdle();
    host->modeReconciler()->onTerminal();
    // Set after the parking, so that the restore set off by the tablet is held in its settling.
    display.settleTime = 10s;
    auto tablet = arrive("tab", certificateA, legacyFeatures());
    runtime.runUntilIdle();
    tablet->completeAllSends();
    runtime.runUntilIdle();
    ASSERT_TRUE(host->parking().isRestoring());

    stopAndWait(StreamStopReason::user);
    EXPECT_FALSE(host->parking().isRestoring());
    EXPECT_FALSE(host->parking().isParked());
    EXPECT_EQ(display.currentDisplayID(), std::nullopt);
    // Well past the 10 s of settling, so a restore that had survived the stop would have made its
    // session by now.
    runtime.advance(20s);
    EXPECT_FALSE(host->hasEncoder());
    EXPECT_EQ(display.currentDisplayID(), std::nullopt);
}

TEST_F(StreamHostTest, EncoderReportsFromOtherThreadsArePostedToTheMainQueue) {
    ASSERT_EQ(startAndWait(), nullptr);
    take();
    const auto generation = encoder->generation;
    // The thread is joined before the list is read, so the report has been made by then. The empty
    // list shows that it was queued and not acted on in that thread.
    std::thread([this, generation] { encoder->onHang(generation); }).join();
    EXPECT_THAT(hostEvents, IsEmpty());
    runtime.runUntilIdle();
    // A hang rebuilds the same setup with a fresh encoder.
    EXPECT_THAT(take(), ::testing::IsSupersetOf({"encoder stop", "encoder start"}));
    // One step on: the hang led to a single rebuild.
    EXPECT_EQ(encoder->generation, generation + 1);
}

TEST_F(StreamHostTest, ARestartRequiredByTheReconcilerStopsWithoutAMessageAndAsksForIt) {
    ASSERT_EQ(startAndWait(), nullptr);
    // The tablet understands the end of a session, so the silence checked below comes from the
    // reason and not from its flags.
    auto tablet = arrive("tab", certificateA,
                         legacyFeatures(transport::WireFormat::featureUnderstandsSessionEnd));
    runtime.runUntilIdle();
    tablet->completeAllSends();
    runtime.runUntilIdle();
    const auto sendsBefore = tablet->sendCount();
    host->modeReconciler()->onRestartRequired();
    // Asked for within the call, before the stop it sets off has run.
    EXPECT_EQ(restartRequests, 1);
    runtime.runUntilIdle();
    EXPECT_EQ(tablet->sendCount(), sendsBefore);
    EXPECT_TRUE(tablet->isCancelled());
    EXPECT_EQ(host->servingState(), HostServingState::idle);
}

TEST_F(StreamHostTest, SupervisionStopsThePipelineAndRestartAnswersFalseOnceTheHostIsGone) {
    ASSERT_EQ(startAndWait(), nullptr);
    auto tablet = arrive("tab", certificateA, legacyFeatures());
    runtime.runUntilIdle();
    take();
    runtime.startTask([this](platform::CancellationToken) -> QCoro::Task<void> {
        // The callback the host gave to supervision, called here as supervision would when the
        // display is gone.
        co_await supervision->stopPipeline();
    });
    runtime.runUntilIdle();
    // The display stays; the encoder and the tablet go.
    EXPECT_THAT(take(), ::testing::IsSupersetOf({"encoder stop", "client gone"}));
    EXPECT_TRUE(tablet->isCancelled());
    EXPECT_EQ(display.currentDisplayID(), displayID);
    // The host state hears why, once.
    EXPECT_EQ(host->takeStreamEndError(), std::string(StreamHost::displayGoneMessage));
    EXPECT_EQ(host->takeStreamEndError(), std::nullopt);

    // A stop or start after it leaves nothing to tell.
    runtime.startTask([this](platform::CancellationToken) -> QCoro::Task<void> {
        // Sets the message again and leaves it untaken, so that the stop has something to clear.
        co_await supervision->stopPipeline();
    });
    runtime.runUntilIdle();
    stopAndWait(StreamStopReason::user);
    EXPECT_EQ(host->takeStreamEndError(), std::nullopt);

    // Copied out, so it can be called after the host has gone. It then answers false instead of
    // reaching for the host.
    auto restart = supervision->restartPipeline;
    host.reset();
    // Empty until the call ends, which keeps a restart that never answered apart from one that
    // answered false.
    std::optional<bool> answer;
    runtime.startTask(
        [&](platform::CancellationToken) -> QCoro::Task<void> { answer = co_await restart(); });
    runtime.runUntilIdle();
    EXPECT_EQ(answer, false);
}

TEST_F(StreamHostTest, PairedTabletIDsAndTheCurrentConnection) {
    // Before a tablet arrives even the server's own serial is not a current connection.
    EXPECT_FALSE(host->isCurrentConnection(server->connectionSerial()));
    ASSERT_EQ(startAndWait(), nullptr);
    arrive("tab", certificateA, legacyFeatures());
    EXPECT_TRUE(host->isCurrentConnection(server->connectionSerial()));
    EXPECT_FALSE(host->isCurrentConnection(server->connectionSerial() + 1));

    EXPECT_EQ(StreamHost::pairedTabletIDs(*server), (std::set<std::string>{"tab"}));
    // Replaces the server with one that has no paired devices; the IDs come from the server passed
    // in, not from the host.
    make(pairedWith({}));
    EXPECT_THAT(StreamHost::pairedTabletIDs(*server), IsEmpty());
}

// A store with nothing in it that keeps nothing. The test below needs its identity, to see that
// this very store reaches supervision.
class NoChoices final : public TabletChoicesUpdating {
public:
    nlohmann::json loadRoot() const override { return nlohmann::json::object(); }
    std::optional<TabletDisplayChoices> choices(const std::string&) const override {
        return std::nullopt;
    }
    bool update(nlohmann::json&, const std::string&, const Change&) const override { return false; }
    bool persist(const nlohmann::json&) const override { return true; }
};

TEST_F(StreamHostTest, SupervisionRecordsOutsideEditsForTheServedTabletWhileTheHostLives) {
    // A host of its own that is given a choices store; it takes the server's callbacks over.
    const auto store = std::make_shared<NoChoices>();
    // Separate from the fixture's supervision, whose host has no store, so the two can be
    // compared.
    auto supervising = std::make_shared<FakeSupervision>(hostEvents);
    auto recordingHost = StreamHost::make({
        .runtime = runtime,
        .virtualDisplay = display,
        .encoder = encoder,
        .server = server,
        .packetSink = std::make_shared<NullSink>(),
        .supervision = supervising,
        .input = input,
        .displaySize =
            [](std::uint32_t) {
                return std::optional(PixelSize{2560, 1600});
            },
        .sleepSide = [](std::optional<std::uint32_t>) { return HostSide::unknown; },
        .moveOverSnapshot = nullptr,
        .displaySettings = nullptr,
        .timing = nullptr,
        .screenArrangement = nullptr,
        .choicesStore = store,
        .anchorScreens =
            [](std::uint32_t excluding) {
                // The ID is made from the argument, so the 8 seen for 7 below shows that the
                // excluded display was passed on.
                return std::vector<AnchorScreen>{{"main", Rect{0, 0, 1512, 982}, excluding + 1}};
            },
        .displayWaits = nullptr,
    });
    // Without a store there is nowhere to record outside edits, so supervision is given no
    // recording.
    EXPECT_FALSE(supervision->outsideEdits.has_value());
    ASSERT_TRUE(supervising->outsideEdits.has_value());
    // Copied, because it is used again after the host that made it has gone.
    const OutsideEditRecording recording = *supervising->outsideEdits;
    EXPECT_EQ(recording.store, store);
    EXPECT_EQ(recording.screens(7).at(0).displayID, std::optional<std::uint32_t>(8));
    EXPECT_EQ(recording.connectedTablet(), std::nullopt);

    // The server is started by itself: the recording needs a connection, not a running session.
    server->start();
    runtime.runUntilIdle();
    arrive("tab", certificateA, legacyFeatures());
    const AdmissionTicket ticket{server->connectionSerial()};
    EXPECT_TRUE(recording.isCurrent(ticket));
    EXPECT_FALSE(recording.isCurrent(AdmissionTicket{ticket.connectionSerial + 1}));

    recordingHost.reset();
    // The same ticket was current a moment ago. With the host gone the recording answers no, and
    // names no tablet, even though the server still runs.
    EXPECT_FALSE(recording.isCurrent(ticket));
    EXPECT_EQ(recording.connectedTablet(), std::nullopt);
}

} // namespace
} // namespace orvane
