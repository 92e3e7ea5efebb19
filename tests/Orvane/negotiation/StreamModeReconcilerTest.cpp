/*
 * Drives the reconciler with fakes on virtual time, so that deadlines of thirty seconds and slow
 * encoder starts run at once and to the millisecond. A typical test starts a session, connects a
 * tablet to the fake link and admits it; the reconciler then prepares the display, plans a mode,
 * rebuilds the encoder if it produces something else, and opens video. The encoder, the link and
 * the fixture's callbacks write to one shared event list, which is how the tests check order
 * across them. Operations go through the reconciler's serial chain, and a session must be started
 * before a negotiated tablet can be planned.
 */
#include "Orvane/negotiation/StreamModeReconciler.hpp"

#include "Orvane/negotiation/TerminalParking.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"
#include "ReconcilerFakes.hpp"

#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::CancellationToken;
using platform::Clock;
using platform::LogLevel;
using platform::VirtualRuntime;
using testing::FakeArrangement;
using testing::FakeEncoder;
using testing::FakeLink;
using testing::FakeSettings;
using testing::FakeTiming;
using transport::WireRotation;

// A mask of the sizes and rates a decoder takes. The tests below narrow it: 0x0001 is the largest
// size at 60 frames per second, 0x0080 the smallest, and 0x00FF all eight sizes at 60 without a
// lower rate.
constexpr std::uint16_t everyPoint = 0xFFFF;
// The fixture's token source returns this each time, so tests can compare tokens exactly and echo
// the value for a tablet that comes back.
constexpr std::uint32_t issuedToken = 0x1234;

transport::DecoderComponentCapability
component(std::uint8_t index, std::uint8_t codec,
          std::vector<transport::DecoderProfileCapability> entries) {
    transport::DecoderComponentCapability c;
    c.index = index;
    c.codec = codec;
    c.decoderClass = 1;
    c.profiles = std::move(entries);
    return c;
}

// One HEVC and one H.264 hardware decoder that take every point.
transport::DecoderCapabilities usualDecoders() {
    // Wire codec 2 is HEVC and 1 is H.264. The H.264 component lists two profiles, 3 and 2; the
    // default H.264 setup counts as producing the first but not the second.
    transport::DecoderCapabilities capabilities;
    capabilities.tabletVersionCode = 7;
    capabilities.components = {component(0, 2, {{16, 52, everyPoint}}),
                               component(1, 1, {{3, 52, everyPoint}, {2, 52, everyPoint}})};
    return capabilities;
}

// What the usual tablet gets on a 2560×1600 display.
const VideoMode bestMode{VideoCodec::hevc, 16,        50, 0, VideoShape::wide, 60, 0, 1,
                         12'000'000,       24'000'000};

// A token of 0 is a tablet that echoes none; passing issuedToken makes it one that returns to its
// logical session. The tall masks allow every point, so portrait plans exist unless a test narrows
// them.
ClientProfile negotiatedClient(AdmissionTicket ticket, std::uint32_t token = 0) {
    ClientProfile client;
    client.admission = ticket;
    client.deviceId = "tablet-1";
    client.tabletName = "Studio Tab";
    ClientFeatureNegotiation::Negotiated negotiated{usualDecoders()};
    negotiated.capabilities.sessionToken = token;
    // The client gets a copy, so the token has to be set before this line. Tests that change the
    // decoders later must reach into the client's own variant with std::get.
    client.decoderNegotiation = negotiated;
    client.displaySection =
        transport::DisplaySection{2560, 1600, 2500, 1600, {everyPoint, everyPoint, everyPoint}};
    client.rotationChannel = RotationChannel::open();
    return client;
}

// Such a tablet has no display section and a closed rotation channel, so no rotation byte is
// expected for it. The negotiation can be swapped for LimitsUnknown, which has to be admitted in
// the same way.
ClientProfile legacyClient(
    AdmissionTicket ticket,
    ClientFeatureNegotiation::DecoderNegotiation negotiation = ClientFeatureNegotiation::Legacy{}) {
    ClientProfile client;
    client.admission = ticket;
    client.deviceId = "tablet-old";
    client.decoderNegotiation = negotiation;
    client.rotationChannel = RotationChannel::closed(RotationChannel::Closure::notNegotiated);
    return client;
}

// Points and pixels differ by a factor of two here, 1280×800 against 2560×1600, so a mix-up of the
// two would plan another size.
AppliedChoices appliedLandscape(WireRotation rotation = WireRotation::standard) {
    AppliedChoices applied;
    applied.rotation = rotation;
    applied.picture = {2560, 1600};
    applied.mode = RealMode{{1280, 800}, {2560, 1600}};
    return applied;
}

// The landscape picture with its sides swapped and a quarter turn: 1600×2560 is planned with tall
// shapes, which need the tablet's tall masks.
AppliedChoices appliedPortrait() {
    AppliedChoices applied;
    applied.rotation = WireRotation::rotated90;
    applied.picture = {1600, 2560};
    applied.mode = RealMode{{800, 1280}, {1600, 2560}};
    return applied;
}

// The state a display had before an admission changed it. Its presence in a DisplayReady tells the
// reconciler that the display was changed and what to restore if the rebuild fails. The pixels are
// twice the points: 1024×640 gives 2048×1280.
PreviousDisplay previousState(PixelSize points) {
    PreviousDisplay previous;
    previous.state.mode = RealMode{points, {points.width * 2, points.height * 2}};
    return previous;
}

class StreamModeReconcilerTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the fixture lets go of the reconciler before the
    // fakes and the runtime it was given. The event list and the display size must also stand
    // before the encoder, which is constructed from them.
    VirtualRuntime runtime;
    std::vector<std::string> events;
    PixelSize displaySize{2560, 1600};
    bool displayReadable = true;
    FakeEncoder encoder{runtime, events, displaySize};
    FakeLink link{events};
    FakeSettings settings{runtime};
    FakeTiming timing;
    FakeArrangement arrangement;
    // Read through a callback whenever the reconciler asks, so a test can change it between two
    // admissions without making a new reconciler.
    StreamTuning tuning;
    platform::LogCapture logs;
    std::shared_ptr<StreamModeReconciler> reconciler;
    // These counters belong to the fixture and go on counting when make runs again; a test that
    // loops over cases has to reset the ones it compares.
    int terminals = 0;
    int restarts = 0;
    int deadlineChecks = 0;
    int displayChanges = 0;
    // None: nothing measured.
    std::shared_ptr<const EncoderCapabilities> machine;

    // May be called repeatedly in a test. It replaces the reconciler but keeps the fakes with all
    // they have recorded, which is why loops clear the link, the requests or the events
    // themselves. Without settings the reconciler plans from the display size alone, and video
    // opens without a rotation.
    void make(bool withSettings, bool withArrangement = false) {
        reconciler = StreamModeReconciler::make(
            runtime, {.encoder = encoder,
                      .video = link,
                      .dropClient = [this](std::string_view) { link.dropClient(); },
                      .sink = nullptr,
                      .displaySize = [this](std::uint32_t) -> std::optional<PixelSize> {
                          return displayReadable ? std::optional(displaySize) : std::nullopt;
                      },
                      .tuning = [this](TuningProfile) { return tuning; },
                      .issueToken = [] { return issuedToken; },
                      .now = [this] { return nowMs(); },
                      .sleep = {},
                      .displaySettings = withSettings ? &settings : nullptr,
                      .timing = &timing,
                      .screenArrangement = withArrangement ? &arrangement : nullptr,
                      .encoderCapabilities = [this] { return machine; }});
        reconciler->onTerminal = [this] {
            ++terminals;
            events.push_back("terminal");
        };
        reconciler->onRestartRequired = [this] { ++restarts; };
        reconciler->onDeadlineHandled = [this] {
            ++deadlineChecks;
            events.push_back("deadline handled");
        };
        reconciler->onConnectedDisplayChanged = [this] { ++displayChanges; };
    }

    // The reconciler gets its time from the same virtual media clock that the tests advance, so
    // the age in a decoder report and the deadlines count on one scale.
    std::uint64_t nowMs() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(runtime.now(Clock::media))
                .count());
    }

    // A session start as the host runs it; the error it ended with, if any.
    std::shared_ptr<std::optional<std::string>> beginSession(std::uint32_t displayID = 5,
                                                             VideoCodec codec = VideoCodec::hevc) {
        // Shared with the task, which can still be running when this returns. It stays empty while
        // the start is under way as well as after a success, so a caller has to let enough time
        // pass before an empty value means success.
        auto error = std::make_shared<std::optional<std::string>>();
        runtime.startTask(
            [r = reconciler, displayID, codec, error](CancellationToken) -> QCoro::Task<void> {
                try {
                    std::function<QCoro::Task<void>()> start = [r, displayID, codec] {
                        return r->startSession(displayID, codec);
                    };
                    co_await r->serializedFallible(start);
                } catch (const std::exception& e) {
                    *error = e.what();
                }
            });
        return error;
    }
    // Runs what is due now and doesn't move the clock. With an encoder that needs time to start,
    // this would return empty before the start has ended; such tests use beginSession and advance
    // the time themselves.
    std::optional<std::string> startSession(std::uint32_t displayID = 5,
                                            VideoCodec codec = VideoCodec::hevc) {
        const auto error = beginSession(displayID, codec);
        runtime.runUntilIdle();
        return *error;
    }

    // Runs an operation through the chain as the host does, and everything due now.
    void serialized(std::function<QCoro::Task<void>()> operation) {
        runtime.startTask([r = reconciler, operation](CancellationToken) -> QCoro::Task<void> {
            co_await r->serializedVoid(operation);
        });
        runtime.runUntilIdle();
    }
    // The client is copied into the operation, because an admission that waits for the display
    // goes on after this call has returned.
    void admit(const ClientProfile& client) {
        serialized([r = reconciler, client] { return r->admitClient(client); });
    }
    // Reports are written as plain lists: token, episode and attempt of the mode they answer, then
    // the kind, 1 for working and 2 for failed. In the longer form the last two values are the
    // milliseconds since the failure and the alternates the tablet has left.
    void report(const transport::DecoderReport& report) {
        serialized([r = reconciler, report] { return r->handleDecoderReport(report); });
    }
    // The outer optional is empty if the call hasn't finished once nothing is due any more. A call
    // that itself returns an optional therefore has two layers, and the tests take off the outer
    // one with a star.
    template <class T> std::optional<T> await(std::function<QCoro::Task<T>()> call) {
        auto result = std::make_shared<std::optional<T>>();
        runtime.startTask(
            [call, result](CancellationToken) -> QCoro::Task<void> { *result = co_await call(); });
        runtime.runUntilIdle();
        return *result;
    }

    std::vector<std::string> lines() const { return logs.messages("StreamModeReconciler"); }

    // A session on display 5 with a negotiated tablet admitted and video open.
    AdmissionTicket streamToNegotiatedTablet(bool withSettings) {
        // On return the encoder has been started twice, for the session and for the plan, and the
        // deadline of the first recovery episode is running. Since no virtual time has passed,
        // tests can count its thirty seconds from here.
        make(withSettings);
        // With settings the display is ready in landscape and has no previous state, so the
        // admission counts as one that left the display unchanged.
        if (withSettings) {
            settings.preparation = DisplayReady{appliedLandscape(), std::nullopt};
        }
        // Started in another codec, so that the tablet's mode needs a planned encoder.
        EXPECT_EQ(startSession(5, VideoCodec::h264), std::nullopt);
        const AdmissionTicket ticket = link.connect();
        admit(negotiatedClient(ticket));
        EXPECT_EQ(link.opened.size(), 1u);
        return ticket;
    }
};

// The session's H.264 encoder can't serve the planned HEVC mode, so the order has to be rebuild
// first, open second. On the reconnect the same plan finds a matching encoder and nothing is
// started.
TEST_F(StreamModeReconcilerTest, NegotiatedTabletRebuildsTheDefaultEncoderThenOpensItsMode) {
    make(false);
    ASSERT_EQ(startSession(5, VideoCodec::h264), std::nullopt);
    EXPECT_EQ(encoder.starts, std::vector{EncoderConfiguration::legacy(VideoCodec::h264)});
    EXPECT_EQ(reconciler->resumeCodec(), VideoCodec::h264);

    const AdmissionTicket ticket = link.connect();
    admit(negotiatedClient(ticket));

    EXPECT_EQ(encoder.starts, (std::vector{EncoderConfiguration::legacy(VideoCodec::h264),
                                           EncoderConfiguration::planned(bestMode)}));
    ASSERT_EQ(link.opened.size(), 1u);
    const transport::EffectiveMode& effective = link.opened[0];
    EXPECT_EQ(effective.sessionToken, issuedToken);
    EXPECT_EQ(effective.codec, 2);
    EXPECT_EQ(effective.ladderIndex, 0);
    EXPECT_EQ(effective.frameRate, 60);
    EXPECT_EQ(effective.terminal, 0);
    // The client's rotation channel is open, but without display settings there is no rotation to
    // tell.
    EXPECT_EQ(effective.rotation, std::nullopt);
    EXPECT_EQ(encoder.applied, std::vector<std::optional<VideoMode>>{bestMode});
    EXPECT_EQ(timing.events, std::vector{TimingEvent::effectiveMode});
    EXPECT_EQ(reconciler->armedEpisode(), (EpisodeKey{1, 1}));
    // The codec to resume with follows the planned encoder, no longer the H.264 the session was
    // started in.
    EXPECT_EQ(reconciler->resumeCodec(), VideoCodec::hevc);
    EXPECT_EQ(lines(),
              std::vector<std::string>{"the running encoder does not produce the "
                                       "negotiated mode; rebuilding it before video opens"});

    // The tablet reconnects: the encoder already produces its mode, so video opens at once.
    const AdmissionTicket again = link.connect();
    admit(negotiatedClient(again, issuedToken));
    // Still the two starts of the first admission, and the one stop that made way for the planned
    // encoder.
    EXPECT_EQ(encoder.starts.size(), 2u);
    EXPECT_EQ(encoder.stops, 1);
    ASSERT_EQ(link.opened.size(), 2u);
    EXPECT_EQ(link.opened[1].sessionToken, issuedToken);
    EXPECT_EQ(encoder.applied.size(), 2u);
    EXPECT_EQ(timing.events.size(), 2u);
}

// Both kinds get an encoder without a planned mode, in the tuning's codec. With display settings
// the reconciler opens video without a mode; without them it leaves the opening alone.
TEST_F(StreamModeReconcilerTest, LegacyAndUnknownLimitsAreAdmittedAlike) {
    const std::vector<ClientFeatureNegotiation::DecoderNegotiation> kinds = {
        ClientFeatureNegotiation::Legacy{}, ClientFeatureNegotiation::LimitsUnknown{}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.index());
        // Without display settings: the encoder runs the tuning's codec; no video opens here.
        link = FakeLink{events};
        // The encoder is shared by the cases and still runs from the one before, so its starts are
        // cleared along with the events before anything is counted.
        events.clear();
        encoder.starts.clear();
        tuning.codec = VideoCodec::hevc;
        make(false);
        ASSERT_EQ(startSession(), std::nullopt);
        admit(legacyClient(link.connect(), kind));
        EXPECT_EQ(encoder.starts.size(), 1u);
        EXPECT_EQ(link.openedWithoutMode, 0);
        EXPECT_EQ(reconciler->negotiatedTicket(), std::nullopt);

        // The running encoder is HEVC and the tuning now says H.264. The tablet is dropped between
        // stop and start, so that it comes back to an encoder that already has the right codec.
        tuning.codec = VideoCodec::h264;
        admit(legacyClient(link.connect(), kind));
        EXPECT_EQ(events, (std::vector<std::string>{"start", "stop", "drop", "start"}));
        EXPECT_EQ(encoder.starts.back(), EncoderConfiguration::legacy(VideoCodec::h264));

        // With display settings and an encoder already running its codec: video at once.
        settings.requests.clear();
        settings.preparation = DisplayReady{appliedLandscape(), std::nullopt};
        timing.events.clear();
        make(true);
        // Started in the tuning's codec on purpose: the admission finds nothing to rebuild, so the
        // start count must not move and video opens on this connection.
        ASSERT_EQ(startSession(5, VideoCodec::h264), std::nullopt);
        const std::size_t starts = encoder.starts.size();
        admit(legacyClient(link.connect(), kind));
        EXPECT_EQ(encoder.starts.size(), starts);
        EXPECT_EQ(link.openedWithoutMode, 1);
        EXPECT_EQ(timing.events, std::vector{TimingEvent::firstFrame});
        ASSERT_EQ(settings.requests.size(), 1u);
        EXPECT_EQ(settings.requests[0].video,
                  TabletVideoPath{LegacyVideoPath{EncoderSessionMode::lowLatency}});
        // A tablet without negotiated limits has no tall masks to plan with, so the probe answers
        // no.
        EXPECT_FALSE(settings.requests[0].tallPlanExists);
        EXPECT_EQ(reconciler->connectedApplied(), appliedLandscape());
        EXPECT_EQ(reconciler->rotationByte(), std::nullopt);
    }
}

// The previous state in the preparation means the display was changed for this tablet. If the
// encoder can't be rebuilt, a landscape state is put back and a portrait one is not; in both cases
// the tablet is dropped without video.
TEST_F(StreamModeReconcilerTest, ALegacyTabletWhoseRebuildFailsIsRestoredOnlyFromALandscapeState) {
    struct Case {
        PixelSize previousPoints;
        int restores;
    };
    for (const Case c : {Case{{1280, 800}, 1}, Case{{800, 1280}, 0}}) {
        SCOPED_TRACE(c.previousPoints.description());
        settings.restored.clear();
        link = FakeLink{events};
        make(true);
        ASSERT_EQ(startSession(), std::nullopt);
        settings.preparation = DisplayReady{appliedLandscape(), previousState(c.previousPoints)};
        // Two failures are queued, so a second attempt in the same admission would fail too and
        // can't hide the first.
        const std::string reason = "no hardware";
        encoder.failures = {EncodeError::configurationFailed(reason),
                            EncodeError::configurationFailed(reason)};
        admit(legacyClient(link.connect()));
        EXPECT_EQ(static_cast<int>(settings.restored.size()), c.restores);
        EXPECT_EQ(link.openedWithoutMode, 0);
        EXPECT_EQ(link.drops, 1);
        // A failure left in the queue would otherwise hit the session start of the next case.
        encoder.failures.clear();
    }
}

// The encoder's mode still matches the plan, so the match alone would let video open at once. The
// changed display has to force a rebuild all the same.
TEST_F(StreamModeReconcilerTest,
       AnAdmissionThatChangedTheDisplayAlwaysRebuildsAndRestoresOnFailure) {
    make(true);
    ASSERT_EQ(startSession(), std::nullopt);
    // The encoder already produces the tablet's mode.
    const AdmissionTicket first = link.connect();
    settings.preparation = DisplayReady{appliedLandscape(), std::nullopt};
    admit(negotiatedClient(first));
    const std::size_t starts = encoder.starts.size();

    // The first preparation carries a previous state, which marks the display as changed. The
    // second is the answer when the settings are asked about the state that was put back.
    settings.preparation = DisplayReady{appliedLandscape(), previousState({1024, 640})};
    settings.readModePreparation = DisplayReady{appliedLandscape(), std::nullopt};
    // One failure: it hits the forced rebuild, and the start after the restore goes through.
    encoder.failures = {EncodeError::captureFailed("the display went away")};
    const AdmissionTicket second = link.connect();
    admit(negotiatedClient(second));

    // The failed rebuild, then the rebuild after the restore.
    EXPECT_EQ(encoder.starts.size(), starts + 2);
    // The state restored is the one from the preparation, and the same state is then read to plan
    // again. The tablet stays connected through all of it, so its video opens as the second
    // opening without a drop.
    ASSERT_EQ(settings.restored.size(), 1u);
    EXPECT_EQ(settings.restored[0], previousState({1024, 640}));
    EXPECT_EQ(settings.readStates, std::vector{previousState({1024, 640}).state});
    EXPECT_EQ(lines().back(),
              "the running encoder does not produce the negotiated mode; rebuilding it before "
              "video opens");
    // Restored, video opens over the same budget: rebuilt again, then opened.
    EXPECT_EQ(link.opened.size(), 2u);
    EXPECT_EQ(link.drops, 0);
    const std::vector<std::string> all = lines();
    EXPECT_NE(
        std::find(
            all.begin(), all.end(),
            "encoder start failed: Couldn’t start capture for encoding: the display went away"),
        all.end());
}

// Each rebuild ends in an encoder that still doesn't match the plan. Without a limit the admission
// would go round forever, so after three rebuilds the reconciler gives up on this connection.
TEST_F(StreamModeReconcilerTest, APlanThatKeepsMovingEndsInAReconnectAfterThreeRebuilds) {
    make(false);
    ASSERT_EQ(startSession(5, VideoCodec::h264), std::nullopt);
    // The encoder never produces what it is asked for.
    encoder.produce = [](const EncoderConfiguration& configuration) {
        VideoMode mode = *configuration.plannedMode();
        mode.frameRate = 30;
        return EncoderConfiguration::planned(mode);
    };
    admit(negotiatedClient(link.connect()));

    EXPECT_EQ(encoder.starts.size(), 5u); // the session's, three rebuilds, the reconnect's
    EXPECT_EQ(link.opened.size(), 0u);
    EXPECT_EQ(link.drops, 1);
    const std::vector<std::string> all = lines();
    EXPECT_EQ(std::count(all.begin(), all.end(),
                         "the running encoder does not produce the negotiated mode; rebuilding it "
                         "before video opens"),
              3);
    EXPECT_EQ(all.back(),
              "the plan kept moving while the encoder was rebuilt; restarting with a reconnect");
    EXPECT_EQ(logs.entries().back().level, LogLevel::error);
}

// A match decides whether a rebuild can be spared. Fields that don't change the encoded picture,
// such as the decoder component and the bitrate ceiling, must not cause one.
TEST_F(StreamModeReconcilerTest, EncoderProducesComparesTheEncodedFieldsOnly) {
    VideoMode other = bestMode;
    other.componentIndex = 1;
    other.averageBitrateCeiling = 1;
    const RunningEncoder planned{1,
                                 EncoderConfiguration::planned(bestMode),
                                 {VideoCodec::hevc, EncoderSessionMode::lowLatency},
                                 {2560, 1600}};
    EXPECT_TRUE(StreamModeReconciler::encoderProduces(planned, other));
    // The level counts between two planned modes. A default encoder has no planned level to
    // compare, so in the table below another level still matches.
    other.level = 51;
    EXPECT_FALSE(StreamModeReconciler::encoderProduces(planned, other));

    // A default encoder is judged by its codec, its profile, its size and 60 frames per second in
    // wide shape.
    const RunningEncoder legacy{1,
                                EncoderConfiguration::legacy(VideoCodec::hevc),
                                {VideoCodec::hevc, EncoderSessionMode::lowLatency},
                                {2560, 1600}};
    struct Case {
        std::string name;
        VideoMode mode;
        bool produced;
    };
    // Returns a changed copy, so each case departs from the best mode in just the fields it names.
    const auto with = [](auto change) {
        VideoMode mode = bestMode;
        change(mode);
        return mode;
    };
    const std::vector<Case> cases = {
        {"the default setup's mode", bestMode, true},
        {"half rate", with([](VideoMode& m) { m.frameRate = 30; }), false},
        {"another size", with([](VideoMode& m) { m.ladderIndex = 1; }), false},
        {"tall", with([](VideoMode& m) { m.shape = VideoShape::tall; }), false},
        {"H.264", with([](VideoMode& m) {
             m.codec = VideoCodec::h264;
             m.profile = 3;
         }),
         false},
        {"another level", with([](VideoMode& m) { m.level = 41; }), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StreamModeReconciler::encoderProduces(legacy, c.mode), c.produced) << c.name;
    }
    const RunningEncoder legacyH264{1,
                                    EncoderConfiguration::legacy(VideoCodec::h264),
                                    {VideoCodec::h264, EncoderSessionMode::lowLatency},
                                    {2560, 1600}};
    // The default H.264 setup stands for profile 3. A plan with profile 2 needs an encoder of its
    // own.
    EXPECT_TRUE(StreamModeReconciler::encoderProduces(legacyH264, with([](VideoMode& m) {
                                                          m.codec = VideoCodec::h264;
                                                          m.profile = 3;
                                                      })));
    EXPECT_FALSE(StreamModeReconciler::encoderProduces(legacyH264, with([](VideoMode& m) {
                                                           m.codec = VideoCodec::h264;
                                                           m.profile = 2;
                                                       })));
}

TEST(StreamModeReconcilerDisplaySize, IsTheCurrentModesPixelSize) {
    VirtualRuntime runtime;
    platform::SimulatedDisplaySpec hiDpi;
    hiDpi.name = "tablet";
    hiDpi.main = true;
    hiDpi.modes = {{1280, 800, 2560, 1600}};
    // This display has a current mode, the other merely offers one. The size has to come from the
    // current mode, so the second gives none although its list isn't empty.
    hiDpi.currentMode = 0;
    platform::SimulatedDisplaySpec modeless;
    modeless.name = "off";
    modeless.x = 1280;
    modeless.modes = {{1280, 800, 1280, 800}};
    platform::SimulatedDisplayServer displays{runtime, {hiDpi, modeless}};
    std::vector<platform::DisplayID> ids(4);
    std::uint32_t count = 0;
    displays.onlineDisplayList(4, ids.data(), &count);
    ASSERT_EQ(count, 2u);

    const StreamModeReconciler::DisplaySize size =
        StreamModeReconciler::defaultDisplaySize(displays);
    // The pixel size, not the 1280×800 points. An id that no display has also gives an empty
    // answer, and callers take that as a display that can't be planned for.
    EXPECT_EQ(size(ids[0]), (PixelSize{2560, 1600}));
    EXPECT_EQ(size(ids[1]), std::nullopt);
    EXPECT_EQ(size(4242), std::nullopt);
}

// Fractions are cut off, so 30.9 gives 30. A rate below 1, beyond what a ceiling can hold or not a
// number becomes 60 and leaves one log line. NaN compares false with everything, so a range check
// has to be written to turn it away.
TEST_F(StreamModeReconcilerTest, TheTuningsFrameRateBecomesAWholeCeilingOrSixty) {
    struct Case {
        double fps;
        int ceiling;
        bool logged;
    };
    const std::vector<Case> cases = {
        {60.0, 60, false},
        {30.9, 30, false},
        {1.0, 1, false},
        {1000.0, 1000, false},
        {0.5, 60, true},
        {-30.0, 60, true},
        {1e12, 60, true},
        {std::numeric_limits<double>::quiet_NaN(), 60, true},
        {std::numeric_limits<double>::infinity(), 60, true},
    };
    for (const Case& c : cases) {
        // The log is emptied for each case, so the expected count is that of one call.
        logs.clear();
        EXPECT_EQ(StreamModeReconciler::frameRateCeiling(c.fps), c.ceiling) << c.fps;
        EXPECT_EQ(lines().size(), c.logged ? 1u : 0u) << c.fps;
    }

    // A tablet admitted under an unusable rate is planned at 60 frames per second.
    tuning.fps = std::numeric_limits<double>::quiet_NaN();
    make(false);
    ASSERT_EQ(startSession(), std::nullopt);
    admit(negotiatedClient(link.connect()));
    ASSERT_EQ(link.opened.size(), 1u);
    EXPECT_EQ(link.opened[0].frameRate, 60);
}

// A reset can't interrupt a start that is under way. The session is gone by the time the encoder
// runs, so the reconciler has to stop it itself, or it would go on without an owner.
TEST_F(StreamModeReconcilerTest, AResetWhileTheEncoderStartsStopsTheFreshEncoder) {
    make(false);
    encoder.startTime = 1s;
    const auto error = beginSession();
    // Halfway through the start of one second; the next advance carries the clock to 1.5 s, past
    // its end.
    runtime.advance(500ms);
    reconciler->reset();
    EXPECT_EQ(reconciler->displayID(), std::nullopt);
    runtime.advance(1s);

    // The caller of the start learns of the reset as an error, so it can't take the session for
    // started.
    EXPECT_EQ(*error, "the task was cancelled");
    EXPECT_EQ(encoder.stops, 1);
    EXPECT_EQ(encoder.running(), std::nullopt);
    EXPECT_EQ(events, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(StreamModeReconcilerTest, StopIfCurrentActsOnlyForTheCurrentSession) {
    make(false);
    ASSERT_EQ(startSession(), std::nullopt);
    // Each session start gets a new generation. A stop that was asked for in an earlier session
    // and reaches the chain late is recognised by this number and does nothing.
    const std::uint64_t older = reconciler->sessionGeneration();
    ASSERT_EQ(startSession(), std::nullopt);
    link.connect();
    events.clear();

    serialized([r = reconciler, older] { return r->stopIfCurrent(older); });
    EXPECT_TRUE(events.empty());

    const std::uint64_t current = reconciler->sessionGeneration();
    serialized([r = reconciler, current] { return r->stopIfCurrent(current); });
    // The encoder stops before the tablet is dropped.
    EXPECT_EQ(events, (std::vector<std::string>{"stop", "drop"}));
}

// With no session there is no display id and so no size. A negotiated tablet can't be planned and
// is dropped to try again; a legacy one needs no plan and stays connected without video until a
// session starts.
TEST_F(StreamModeReconcilerTest, AnAdmissionBeforeAnySessionDropsNegotiatedAndKeepsLegacy) {
    make(true);
    admit(legacyClient(link.connect()));
    EXPECT_EQ(link.drops, 0);
    EXPECT_EQ(link.openedWithoutMode, 0);
    EXPECT_TRUE(encoder.starts.empty());

    admit(negotiatedClient(link.connect()));
    EXPECT_EQ(link.drops, 1);
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "the display's size can't be read, so no mode can be planned; "
                           "dropping the client"});
    EXPECT_EQ(logs.entries().back().level, LogLevel::notice);
}

// The first tablet leaves a portrait picture and a quarter turn behind. An admission that gets no
// display must clear them, or the next plan would be tall for a tablet that never had that
// picture.
TEST_F(StreamModeReconcilerTest,
       ANegotiatedTabletWithoutSettingsIsNotPlannedOnTheLastTabletsPicture) {
    make(true);
    ASSERT_EQ(startSession(), std::nullopt);
    settings.preparation = DisplayReady{appliedPortrait(), std::nullopt};
    admit(negotiatedClient(link.connect()));
    ASSERT_TRUE(reconciler->hasDisplayRequest());
    ASSERT_EQ(reconciler->rotationByte(), WireRotation::rotated90);
    ASSERT_EQ(link.opened.size(), 1u);
    EXPECT_EQ(link.opened[0].rotation, WireRotation::rotated90);

    // The session stops; another tablet arrives before the next one starts.
    reconciler->reset();
    ClientProfile other = negotiatedClient(link.connect());
    other.deviceId = "tablet-2";
    admit(other);
    EXPECT_FALSE(reconciler->hasDisplayRequest());
    EXPECT_FALSE(reconciler->hasAdmittedDisplay());
    EXPECT_EQ(reconciler->rotationByte(), std::nullopt);

    // The next session plans from the display itself: wide, not the first tablet's portrait.
    ASSERT_EQ(startSession(), std::nullopt);
    // The start asks for HEVC, but the second tablet has been admitted, so the first encoder of
    // the new session is already planned for it: wide, at 2560×1600.
    EXPECT_EQ(encoder.starts.back(), EncoderConfiguration::planned(bestMode));
}

// Two things decide independently. A ready display records the tablet and its request; an open
// channel lets the rotation be told. An open channel without a display still tells the standard
// rotation, and a closed one tells none even when the display is ready.
TEST_F(StreamModeReconcilerTest, RecordingTheConnectedDisplaySetsRequestAndRotation) {
    struct Case {
        std::string name;
        DisplayPreparation preparation;
        RotationChannel channel;
        bool connected;
        bool requested;
        std::optional<WireRotation> rotation;
    };
    const std::vector<Case> cases = {
        {"ready, open", DisplayReady{appliedLandscape(WireRotation::rotated180), std::nullopt},
         RotationChannel::open(), true, true, WireRotation::rotated180},
        {"ready, closed", DisplayReady{appliedLandscape(), std::nullopt},
         RotationChannel::closed(RotationChannel::Closure::noDisplaySection), true, true,
         std::nullopt},
        {"unavailable, open", DisplayUnavailable{}, RotationChannel::open(), false, false,
         WireRotation::standard},
        {"unavailable, closed", DisplayUnavailable{},
         RotationChannel::closed(RotationChannel::Closure::noDisplaySection), false, false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link = FakeLink{events};
        make(true);
        ASSERT_EQ(startSession(), std::nullopt);
        settings.preparation = c.preparation;
        ClientProfile client = negotiatedClient(link.connect());
        client.rotationChannel = c.channel;
        // The masks come from the display section, so without it the request must carry an empty
        // list. Video opens in all four cases, since the landscape plan needs no tall mask.
        client.displaySection.reset();
        admit(client);
        EXPECT_EQ(reconciler->connectedTablet().has_value(), c.connected);
        EXPECT_EQ(reconciler->hasDisplayRequest(), c.requested);
        EXPECT_EQ(reconciler->rotationByte(), c.rotation);
        ASSERT_EQ(link.opened.size(), 1u);
        EXPECT_EQ(link.opened[0].rotation, c.rotation);
        // Without a display section the masks are empty.
        ASSERT_FALSE(settings.requests.empty());
        EXPECT_TRUE(std::get<NegotiatedVideoPath>(settings.requests.back().video)
                        .decoders.tallPointMasks.empty());
    }
}

// Both answers end the admission without video. A refusal drops the tablet; a stale answer leaves
// the link as it is.
TEST_F(StreamModeReconcilerTest, ARefusedPreparationDropsAndAStaleOneDoesNothing) {
    make(true);
    ASSERT_EQ(startSession(), std::nullopt);
    settings.preparation = DisplayStale{};
    admit(negotiatedClient(link.connect()));
    EXPECT_EQ(link.drops, 0);
    EXPECT_TRUE(link.opened.empty());

    settings.preparation = DisplayRefused{};
    admit(negotiatedClient(link.connect()));
    EXPECT_EQ(link.drops, 1);
    EXPECT_TRUE(link.opened.empty());
}

// The deadline counts from the opening of video, as no working report arrives. One millisecond
// before 30 s nothing may happen, and at 30 s everything does.
TEST_F(StreamModeReconcilerTest, TheRecoveryDeadlineGoesTerminalAtThirtySeconds) {
    const AdmissionTicket ticket = streamToNegotiatedTablet(true);
    EXPECT_EQ(link.opened[0].rotation, WireRotation::standard);
    events.clear();
    logs.clear();

    runtime.advance(29'999ms);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(deadlineChecks, 0);

    runtime.advance(1ms);
    // The tablet is told before the encoder stops. The handled callback comes last, after the
    // terminal one, and also runs for checks that change nothing.
    EXPECT_EQ(events, (std::vector<std::string>{"send", "stop", "terminal", "deadline handled"}));
    ASSERT_EQ(link.sent.size(), 1u);
    // The 2 goes with the reason timedOut in the log. The terminal message carries no rotation
    // although the opened mode did.
    EXPECT_EQ(link.sent[0].terminal, 2);
    EXPECT_EQ(link.sent[0].rotation, std::nullopt);
    EXPECT_EQ(link.sent[0].sessionToken, issuedToken);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"the recovery episode reached its deadline without output",
                                        "terminal mode timedOut"}));
    EXPECT_EQ(logs.entries().back().level, LogLevel::notice);
    EXPECT_TRUE(link.isCurrent(ticket));

    // The pending reason makes the next video opening of the session go terminal at once, also
    // for the tablet that comes back and resumes its logical session.
    link.dropClient();
    // The drop is made at the link and then told to the reconciler, as the server would do. The
    // events are cleared afterwards so that the drop itself isn't in the list.
    reconciler->clientDropped(ClientDropCause::transportLost);
    events.clear();
    // The token brings back the logical session with its terminal reason still pending, so the
    // message goes out in place of a second opening.
    admit(negotiatedClient(link.connect(), issuedToken));
    EXPECT_EQ(events, (std::vector<std::string>{"send", "stop", "terminal"}));
    EXPECT_EQ(link.opened.size(), 1u);
}

// The report must name the token, episode and attempt of the opened mode. The timer isn't called
// off by it: at 10 s plus 20 s the check still runs, finds the episode closed and leaves the
// stream alone.
TEST_F(StreamModeReconcilerTest, AWorkingReportBeforeTheDeadlineClosesTheEpisode) {
    streamToNegotiatedTablet(false);
    runtime.advance(10s);
    const transport::EffectiveMode& effective = link.opened[0];
    report({effective.sessionToken, effective.episode, effective.attempt, 1});
    runtime.advance(20s);
    EXPECT_EQ(terminals, 0);
    EXPECT_EQ(deadlineChecks, 1);
    EXPECT_TRUE(link.sent.empty());
    EXPECT_TRUE(encoder.running().has_value());
}

// There is nobody to tell, and stopping the encoder would take it from a tablet that may return.
// The result is kept as pending and decided at the next opening.
TEST_F(StreamModeReconcilerTest, ATerminalResultForAGoneTabletSendsNothingAndKeepsTheEncoder) {
    streamToNegotiatedTablet(false);
    link.dropClient();
    reconciler->clientDropped(ClientDropCause::transportLost);
    runtime.advance(30s);
    EXPECT_EQ(deadlineChecks, 1);
    EXPECT_EQ(terminals, 0);
    EXPECT_TRUE(link.sent.empty());
    EXPECT_TRUE(encoder.running().has_value());
    EXPECT_EQ(reconciler->coordinator().pendingTerminal, TerminalReason::timedOut);
}

TEST_F(StreamModeReconcilerTest, ADeadlineAfterAResetOrANewSessionDoesNotGoTerminal) {
    streamToNegotiatedTablet(false);
    reconciler->reset();
    // One second past the deadline, had it still been armed.
    runtime.advance(31s);
    EXPECT_EQ(terminals, 0);
    // Cancelled with the reset: the check never ran.
    EXPECT_EQ(deadlineChecks, 0);
    EXPECT_EQ(reconciler->armedEpisode(), std::nullopt);
}

// The episode number is what limits arming: a new failure opens episode 2 and gets its own
// deadline, while the first had its single check at 30 s of the forty that passed.
TEST_F(StreamModeReconcilerTest, DecoderReportsArmTheDeadlineOncePerEpisodeFromTheirOrigin) {
    streamToNegotiatedTablet(false);
    const transport::EffectiveMode first = link.opened[0];
    // Working: the first episode closes.
    report({first.sessionToken, first.episode, first.attempt, 1});
    runtime.advance(40s);
    EXPECT_EQ(deadlineChecks, 1);

    // A failure with an alternative left, reported 5 s after it happened: a new episode timed
    // from its origin.
    report({first.sessionToken, first.episode, first.attempt, 2, 0, 0, 0, 5'000, 1});
    EXPECT_EQ(reconciler->armedEpisode(), (EpisodeKey{1, 2}));
    EXPECT_EQ(reconciler->coordinator().exclusions.decoder.size(), 1u);
    runtime.advance(24'999ms);
    EXPECT_EQ(terminals, 0);
    runtime.advance(1ms);
    EXPECT_EQ(terminals, 1);
    EXPECT_EQ(deadlineChecks, 2);
    EXPECT_EQ(link.sent.back().terminal, 2);
}

// The tablet has nothing left to try by itself, so the host must plan another mode and let it
// reconnect.
TEST_F(StreamModeReconcilerTest, AFailedDecoderWithNoAlternateLeftReplansThroughAReconnect) {
    streamToNegotiatedTablet(false);
    const transport::EffectiveMode first = link.opened[0];
    // Closes the first episode, so that the failure opens the second. Otherwise the failure would
    // belong to the episode that is still running.
    report({first.sessionToken, first.episode, first.attempt, 1});
    events.clear();
    report({first.sessionToken, first.episode, first.attempt, 2, 0, 0, 0, 0, 0});
    // The new encoder is started right after the drop, before the tablet is back, so its next
    // admission can find a matching one.
    EXPECT_EQ(events, (std::vector<std::string>{"stop", "drop", "start"}));
    const VideoMode* replanned = encoder.starts.back().plannedMode();
    ASSERT_NE(replanned, nullptr);
    EXPECT_NE(*replanned, bestMode);
    EXPECT_EQ(reconciler->armedEpisode(), (EpisodeKey{1, 2}));
}

// The setup is remembered as failed before the plan is made again, so the second plan can't choose
// it once more. The tablet is told the mode that was really built.
TEST_F(StreamModeReconcilerTest, ConfigurationFailedExcludesTheSetupAndReplansAnother) {
    make(false);
    ASSERT_EQ(startSession(5, VideoCodec::h264), std::nullopt);
    // Queued after the session start, so it hits the planned encoder and not the session's.
    encoder.failures = {EncodeError::configurationFailed("no session for hevc")};
    admit(negotiatedClient(link.connect()));

    ASSERT_EQ(encoder.starts.size(), 3u);
    EXPECT_EQ(encoder.starts[1], EncoderConfiguration::planned(bestMode));
    const VideoMode* second = encoder.starts[2].plannedMode();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(*second, bestMode);
    EXPECT_EQ(reconciler->coordinator().exclusions.encoder.size(), 1u);
    ASSERT_EQ(link.opened.size(), 1u);
    EXPECT_EQ(link.opened[0].codec, static_cast<std::uint8_t>(wireCodecId(second->codec)));
    EXPECT_EQ(link.opened[0].ladderIndex, second->ladderIndex);
    EXPECT_EQ(link.opened[0].frameRate, second->frameRate);
    const std::vector<std::string> all = lines();
    EXPECT_NE(
        std::find(all.begin(), all.end(), "no Mac encoder accepts the setup: no session for hevc"),
        all.end());
}

// Three kinds of failure: a setup nobody accepts and a missing display go back to the caller as
// errors, while a hang is tried again first. None of them blocks the chain, since each following
// start still runs.
TEST_F(StreamModeReconcilerTest, StartErrorsReachTheSessionsCallerAndTheChainGoesOn) {
    make(false);
    encoder.failures = {EncodeError::configurationFailed("nothing for hevc")};
    EXPECT_EQ(startSession(), EncodeError::configurationFailed("nothing for hevc").description());
    EXPECT_EQ(lines(),
              std::vector<std::string>{"no Mac encoder accepts the setup: nothing for hevc"});

    // The first entry makes a start hang and the empty one lets the retry succeed. With the failed
    // start before them that makes three, and the last two have the same configuration.
    encoder.failures = {EncodeError::encoderHung(), std::nullopt};
    EXPECT_EQ(startSession(), std::nullopt);
    EXPECT_EQ(lines().back(),
              "the encoder hung while starting; retrying the same setup with a fresh one");
    EXPECT_EQ(encoder.starts.size(), 3u);
    EXPECT_EQ(encoder.starts[1], encoder.starts[2]);

    encoder.failures = {EncodeError::noDisplayToCapture()};
    EXPECT_EQ(startSession(), EncodeError::noDisplayToCapture().description());
    EXPECT_EQ(reconciler->resumeCodec(), VideoCodec::hevc);
}

// Reports about an encoder can arrive after it was replaced. One number below and one above the
// running generation are tried; neither is the current one, so both must be ignored without even a
// log line.
TEST_F(StreamModeReconcilerTest, EncoderFailuresAndHangsOfOlderGenerationsChangeNothing) {
    streamToNegotiatedTablet(false);
    const std::uint64_t generation = encoder.running()->generation;
    events.clear();
    logs.clear();
    runtime.startTask([r = reconciler, generation](CancellationToken) -> QCoro::Task<void> {
        co_await r->encoderHung(generation - 1);
        co_await r->encoderFailedPlannedMode(generation + 1, "late");
    });
    runtime.runUntilIdle();
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(lines().empty());
}

// Unlike a hang, this counts against the mode: the setup is excluded and the encoder after the
// drop gets another plan. The report names the running generation, otherwise it would be ignored.
TEST_F(StreamModeReconcilerTest, APlannedModeFailureExcludesItReconnectsAndArmsTheDeadline) {
    streamToNegotiatedTablet(false);
    // The first episode closes, so that the failure opens the next.
    report({link.opened[0].sessionToken, link.opened[0].episode, link.opened[0].attempt, 1});
    const std::uint64_t generation = encoder.running()->generation;
    events.clear();
    runtime.startTask([r = reconciler, generation](CancellationToken) -> QCoro::Task<void> {
        co_await r->encoderFailedPlannedMode(generation, "parameter sets departed from the plan");
    });
    runtime.runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"stop", "drop", "start"}));
    EXPECT_EQ(lines().back(),
              "encoder failed its planned mode: parameter sets departed from the plan");
    EXPECT_EQ(reconciler->coordinator().exclusions.encoder.size(), 1u);
    EXPECT_NE(encoder.starts.back(), EncoderConfiguration::planned(bestMode));
    EXPECT_EQ(reconciler->armedEpisode(), (EpisodeKey{1, 2}));
}

// A hang says nothing about the mode, so the same configuration is built again and nothing is
// excluded. When the encoder answers that a restart is required, the reconciler stops rebuilding
// and passes it on.
TEST_F(StreamModeReconcilerTest, AHungEncoderIsRebuiltUntilTheHangBudgetAsksForARestart) {
    streamToNegotiatedTablet(false);
    // A copy, because the encoder's own record is replaced by the rebuild before it is compared.
    const RunningEncoder hung = *encoder.running();
    events.clear();
    runtime.startTask([r = reconciler, hung](CancellationToken) -> QCoro::Task<void> {
        co_await r->encoderHung(hung.generation);
    });
    runtime.runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"stop", "drop", "start"}));
    EXPECT_EQ(encoder.starts.back(), hung.configuration);
    EXPECT_EQ(lines().back(),
              "the encoder hung; rebuilding the same configuration with a fresh one");
    EXPECT_EQ(reconciler->coordinator().exclusions.encoder.size(), 0u);
    EXPECT_EQ(restarts, 0);

    // The rebuilt encoder has a new generation, and a hang reported for the old one would be
    // ignored.
    const std::uint64_t next = encoder.running()->generation;
    // Makes the next start refuse, as a spent hang budget would. No encoder is left running after
    // it.
    encoder.failures = {EncodeError::restartRequired()};
    runtime.startTask([r = reconciler, next](CancellationToken) -> QCoro::Task<void> {
        co_await r->encoderHung(next);
    });
    runtime.runUntilIdle();
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(lines().back(),
              "too many encoders stopped responding this run; Orvane must be restarted");
    EXPECT_EQ(logs.entries().back().level, LogLevel::error);
    EXPECT_EQ(encoder.running(), std::nullopt);
}

// When the last mode is gone, a wide tablet is told that the modes are exhausted. A tall one is
// dropped instead and goes without a terminal message, since it can be laid out wide when it comes
// back.
TEST_F(StreamModeReconcilerTest, RecoveryWithNoModeLeftGoesTerminalOrDropsATallTablet) {
    // Only one decoder: after it fails nothing is left.
    const auto onlyHevc = [](AdmissionTicket ticket) {
        ClientProfile client = negotiatedClient(ticket);
        // A reference into the client's variant, so the narrowed decoder list lands in the client
        // that is returned.
        auto& negotiated =
            std::get<ClientFeatureNegotiation::Negotiated>(client.decoderNegotiation);
        // One decoder that plays the largest size at 60 frames per second only.
        negotiated.capabilities.components = {component(0, 2, {{16, 52, 0x0001}})};
        // The same single point in tall shape, so the portrait case can open video once before its
        // decoder fails.
        client.displaySection->tallPointMasks = {0x0001};
        return client;
    };
    struct Case {
        std::string name;
        AppliedChoices applied;
        int terminals;
        int drops;
    };
    for (const Case& c :
         {Case{"wide", appliedLandscape(), 1, 0}, Case{"tall", appliedPortrait(), 0, 1}}) {
        SCOPED_TRACE(c.name);
        link = FakeLink{events};
        // The link is new for each case but this counter isn't; the count of the wide case would
        // carry over into the tall one.
        terminals = 0;
        make(true);
        ASSERT_EQ(startSession(), std::nullopt);
        settings.preparation = DisplayReady{c.applied, std::nullopt};
        admit(onlyHevc(link.connect()));
        ASSERT_EQ(link.opened.size(), 1u);
        const transport::EffectiveMode first = link.opened[0];
        report({first.sessionToken, first.episode, first.attempt, 2, 0, 0, 0, 0, 0});
        EXPECT_EQ(terminals, c.terminals);
        EXPECT_EQ(link.drops, c.drops);
        if (c.terminals > 0) {
            EXPECT_EQ(link.sent.back().terminal, 1); // exhausted
            EXPECT_EQ(lines().back(), "terminal mode exhausted");
        }
    }
}

// The answer goes into the request for the display, so that the settings know whether portrait can
// be served. One tall point anywhere is enough: 0x0080 allows just the smallest size and still
// gives yes, while zero masks and an empty list both give no.
TEST_F(StreamModeReconcilerTest, TheTallProbeAsksWhetherThePortraitLadderTopHasAPlan) {
    struct Case {
        std::string name;
        std::vector<std::uint16_t> tallPointMasks;
        bool tallPlanExists;
    };
    const std::vector<Case> cases{
        {"every point tall", {everyPoint, everyPoint, everyPoint}, true},
        {"only the smallest size tall", {0x0080, 0, 0}, true},
        {"nothing tall", {0, 0, 0}, false},
        {"no tall masks", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link = FakeLink{events};
        settings.requests.clear();
        settings.preparation = DisplayReady{appliedLandscape(), std::nullopt};
        make(true);
        ASSERT_EQ(startSession(), std::nullopt);
        ClientProfile client = negotiatedClient(link.connect());
        client.displaySection->tallPointMasks = c.tallPointMasks;
        admit(client);
        ASSERT_EQ(settings.requests.size(), 1u);
        EXPECT_EQ(settings.requests[0].tallPlanExists, c.tallPlanExists);
        // The display is laid out in landscape here, so the tablet gets video whatever the probe
        // says.
        EXPECT_EQ(link.opened.size(), 1u);
    }
}

// A tall picture that no decoder can play would leave the tablet without a mode. The admission is
// made once more for the same ticket, so the tablet keeps its connection and gets the wide mode.
TEST_F(StreamModeReconcilerTest, APortraitAdmissionWithoutATallPlanIsAdmittedAgainWithoutTheProbe) {
    make(true);
    ASSERT_EQ(startSession(), std::nullopt);
    ClientProfile client = negotiatedClient(link.connect());
    client.displaySection->tallPointMasks = {0, 0, 0};
    // The stored choices lay the display out tall; laid out again without the probe it is wide.
    settings.answers = {DisplayReady{appliedPortrait(), std::nullopt},
                        DisplayReady{appliedLandscape(), std::nullopt}};
    admit(client);

    ASSERT_EQ(settings.requests.size(), 2u);
    EXPECT_EQ(settings.requests[0].tallPlanExists, false);
    EXPECT_EQ(settings.requests[1].tallPlanExists, false);
    EXPECT_EQ(settings.requests[1].client.admission, client.admission);
    // What counts as applied is the second answer; the portrait one must leave nothing behind.
    EXPECT_EQ(reconciler->connectedApplied(), appliedLandscape());
    ASSERT_EQ(link.opened.size(), 1u);
    EXPECT_EQ(link.opened[0].terminal, 0);
    EXPECT_EQ(link.opened[0].ladderIndex, 0);
    EXPECT_EQ(link.drops, 0);
    EXPECT_EQ(terminals, 0);
}

// The chain runs one operation at a time, even while that one sleeps. Letting go of the returned
// tasks doesn't cancel the work, so what an operation captures has to outlive it and not just the
// call.
TEST_F(StreamModeReconcilerTest, SerializedOperationsRunInOrderAcrossWaitsAndOutliveTheirCallers) {
    make(false);
    std::vector<std::string> order;
    bool firstDone = false;
    // The first waits for seconds; the callers of both stop waiting at once.
    {
        auto first = reconciler->serializedVoid([&order, &firstDone, this]() -> QCoro::Task<void> {
            order.push_back("first starts");
            co_await runtime.sleep(5s, Clock::media);
            firstDone = true;
            order.push_back("first ends");
        });
        // It would write the other text if it ran during the first one's five seconds.
        auto second = reconciler->serializedBool([&order, &firstDone]() -> QCoro::Task<bool> {
            order.push_back(firstDone ? "second sees the first's end" : "second overlaps");
            co_return true;
        });
    }
    auto failing = std::make_shared<std::optional<std::string>>();
    runtime.startTask([r = reconciler, failing](CancellationToken) -> QCoro::Task<void> {
        try {
            std::function<QCoro::Task<void>()> fail = []() -> QCoro::Task<void> {
                // The await makes this lambda a coroutine, so the error is kept in its task and
                // comes out where the chain awaits it. Without it the lambda would throw at the
                // call.
                const std::suspend_never ready;
                co_await ready;
                throw EncodeError::encoderHung();
            };
            co_await r->serializedFallible(fail);
        } catch (const EncodeError& e) {
            *failing = e.description();
        }
    });
    // Queued behind the failing operation, to show that its error goes to its own caller and
    // doesn't hold up the next.
    runtime.startTask([r = reconciler, &order](CancellationToken) -> QCoro::Task<void> {
        std::function<QCoro::Task<void>()> after = [&order]() -> QCoro::Task<void> {
            order.push_back("after the failure");
            co_return;
        };
        co_await r->serializedVoid(after);
    });
    runtime.advance(1s);
    EXPECT_EQ(order, std::vector<std::string>{"first starts"});
    // The clock now stands at 6 s, past the end of the first operation at 5 s; the three behind it
    // need no time and follow at once.
    runtime.advance(5s);
    EXPECT_EQ(order,
              (std::vector<std::string>{"first starts", "first ends", "second sees the first's end",
                                        "after the failure"}));
    EXPECT_EQ(*failing, EncodeError::encoderHung().description());
    EXPECT_TRUE(reconciler->isIdle());
}

// Drops, resets and questions about the current tablet must work while an admission holds the
// chain. Here the display takes two seconds, and all of them are made inside that time.
TEST_F(StreamModeReconcilerTest, ImmediateActionsDoNotWaitForTheChain) {
    make(true);
    ASSERT_EQ(startSession(), std::nullopt);
    settings.admitTime = 2s;
    settings.preparation = DisplayReady{appliedLandscape(), std::nullopt};
    const AdmissionTicket ticket = link.connect();
    admit(negotiatedClient(ticket, 0));
    runtime.advance(1s);
    // The admission waits for the display: the admitting tablet is named already.
    EXPECT_FALSE(reconciler->isIdle());
    EXPECT_EQ(reconciler->currentTabletDeviceId(), "tablet-1");

    reconciler->clientDropped(ClientDropCause::transportLost);
    // The time of loss is taken at the first notice. The second, 100 ms later, must not move it,
    // or the loss would look more recent than it is.
    EXPECT_EQ(reconciler->coordinator().session.lostAtMs, nowMs());
    const std::uint64_t lostAt = nowMs();
    runtime.advance(100ms);
    reconciler->clientDropped(ClientDropCause::transportLost);
    EXPECT_EQ(reconciler->coordinator().session.lostAtMs, lostAt);

    const int changes = displayChanges;
    reconciler->reset();
    EXPECT_EQ(reconciler->displayID(), std::nullopt);
    // The reset tells its listeners before it returns, without waiting for the admission.
    EXPECT_EQ(displayChanges, changes + 1);

    // The clock reaches 2.1 s, past the display's two seconds. The admission goes on, finds no
    // session to plan with and drops the tablet.
    runtime.advance(1s);
    EXPECT_TRUE(reconciler->isIdle());
    // The admission ended in a session that is gone: nothing to plan with.
    EXPECT_EQ(link.drops, 1);
    EXPECT_EQ(reconciler->currentTabletDeviceId(), std::nullopt);
}

// A ticket says on whose behalf a screen is moved. It has to match the connected tablet, and no
// ticket is right when there is no tablet. Anything else is answered as busy and doesn't reach the
// runner.
TEST_F(StreamModeReconcilerTest, HostingAnswersFollowTheConnectedTabletAndTheRunner) {
    // No runner: refused, and undo is false.
    make(true, false);
    ASSERT_EQ(startSession(), std::nullopt);
    EXPECT_EQ(
        await<ArrangementResult>([r = reconciler] { return r->moveScreen({}, std::nullopt); }),
        ArrangementResult::of(ArrangementResult::Case::refused));
    EXPECT_EQ(await<bool>([r = reconciler] { return r->undoArrangement({}, std::nullopt); }),
              false);
    // No tablet: a move without a ticket runs with none; one with a ticket is busy.
    make(true, true);
    ASSERT_EQ(startSession(7), std::nullopt);
    EXPECT_EQ(await<bool>([r = reconciler] { return r->disconnectTablet(); }), false);
    // The outer optional says that the call finished, the inner one that there was no tablet to
    // move. The settings aren't asked at all.
    EXPECT_EQ(*await<std::optional<TabletPosition>>(
                  [r = reconciler] { return r->moveTabletDisplay(FreshPosition{}); }),
              std::nullopt);
    EXPECT_TRUE(settings.moves.empty());
    EXPECT_EQ(await<ArrangementResult>([r = reconciler] {
                  return r->moveScreen({}, std::nullopt);
              })->result,
              ArrangementResult::Case::moved);
    ASSERT_EQ(arrangement.calls.size(), 1u);
    // The session's display, 7, is passed on by the reconciler; the caller doesn't name it.
    EXPECT_EQ(arrangement.calls[0].displayID, 7u);
    EXPECT_EQ(arrangement.calls[0].tablet, std::nullopt);
    EXPECT_EQ(await<ArrangementResult>(
                  [r = reconciler] { return r->moveScreen({}, AdmissionTicket{99}); }),
              ArrangementResult::of(ArrangementResult::Case::busy));

    // A connected tablet: only its own ticket is served.
    settings.preparation = DisplayReady{appliedLandscape(), std::nullopt};
    // The first admission is followed by a second connection of the same tablet. Its ticket then
    // stands for one that was valid once, which must be refused like an unknown one.
    const AdmissionTicket stale = link.connect();
    admit(negotiatedClient(stale));
    const AdmissionTicket ticket = link.connect();
    admit(negotiatedClient(ticket));
    ASSERT_TRUE(reconciler->connectedTablet().has_value());
    EXPECT_EQ(reconciler->connectedTablet()->name, "Studio Tab");
    EXPECT_EQ(
        await<ArrangementResult>([r = reconciler] { return r->moveScreen({}, std::nullopt); }),
        ArrangementResult::of(ArrangementResult::Case::busy));
    EXPECT_EQ(
        await<ArrangementResult>([r = reconciler, stale] { return r->moveScreen({}, stale); }),
        ArrangementResult::of(ArrangementResult::Case::busy));
    EXPECT_EQ(await<bool>([r = reconciler, stale] { return r->undoArrangement({}, stale); }),
              false);
    EXPECT_EQ(await<bool>([r = reconciler, ticket] { return r->undoArrangement({}, ticket); }),
              true);
    // The runner gets the device id along with the ticket.
    EXPECT_EQ(arrangement.calls.back().tablet, (ArrangementTablet{"tablet-1", ticket}));

    // Handed back unchanged by the reconciler, which adds the ticket and the display id to the
    // request.
    settings.moveResult = TabletPosition{AnchoredPosition{"main", ScreenEdge::right, 40}};
    EXPECT_EQ(*await<std::optional<TabletPosition>>(
                  [r = reconciler] { return r->moveTabletDisplay(FreshPosition{}); }),
              settings.moveResult);
    ASSERT_EQ(settings.moves.size(), 1u);
    EXPECT_EQ(settings.moves[0].ticket, ticket);
    EXPECT_EQ(settings.moves[0].displayID, 7u);
    EXPECT_EQ(await<bool>([r = reconciler] { return r->disconnectTablet(); }), true);
    EXPECT_FALSE(link.isCurrent(ticket));
}

// The streamed display as parking drops and makes it; settling takes a second.
class SettlingDisplay final : public ParkableDisplay {
public:
    explicit SettlingDisplay(platform::Runtime& runtime)
        : runtime_(runtime) {}
    std::optional<std::uint32_t> currentDisplayID() const override { return id_; }
    void create() override {
        // A display that exists keeps its id, so calling this twice is harmless.
        if (!id_) {
            id_ = 9;
        }
    }
    QCoro::Task<std::uint32_t> waitUntilSettled(CancellationToken token) override {
        co_await runtime_.sleep(1s, Clock::media, token);
        // The display may have been removed during the sleep, so its id is read after the wait and
        // not before.
        if (!id_) {
            throw std::runtime_error("the display went away");
        }
        co_return *id_;
    }
    void remove() override { id_.reset(); }
    void moveWindowsToMainScreen() override {}

private:
    platform::Runtime& runtime_;
    std::optional<std::uint32_t> id_;
};

// At 1 s the display has settled and the session's encoder begins a start of two seconds.
// Streaming stops at 1.5 s, and at 3 s the encoder comes up for a session that is gone. Both the
// parking and the reconciler have to notice, each for its own part.
TEST_F(StreamModeReconcilerTest, AStopDuringARestoreLeavesNoDisplayAndNoEncoder) {
    make(false);
    encoder.startTime = 2s;
    SettlingDisplay display{runtime};
    std::vector<std::optional<std::uint32_t>> followed;
    TerminalParking parking{
        runtime, display, [&](std::optional<std::uint32_t> id) { followed.push_back(id); },
        [r = reconciler](std::uint32_t id) -> QCoro::Task<void> {
            // The restore starts its session through the chain in the form that passes errors on,
            // so a cancelled start ends the restore as failed.
            return r->serializedFallible([r, id] { return r->startSession(id, VideoCodec::hevc); });
        }};
    display.create();
    parking.park();
    auto restored = std::make_shared<std::optional<bool>>();
    runtime.startTask([&parking, restored](CancellationToken) -> QCoro::Task<void> {
        *restored = co_await parking.restore();
    });
    // Settled; the session's encoder is starting when streaming stops.
    runtime.advance(1500ms);
    ASSERT_EQ(encoder.starts.size(), 1u);
    // The parking is cancelled first, so that the failure of the session start, which the reset
    // brings about, finds a restore that was called off. The log stays empty for it.
    parking.cancel();
    reconciler->reset();
    display.remove();
    runtime.advance(3s);

    EXPECT_EQ(*restored, false);
    EXPECT_EQ(display.currentDisplayID(), std::nullopt);
    EXPECT_FALSE(parking.isParked());
    EXPECT_EQ(encoder.running(), std::nullopt);
    EXPECT_EQ(encoder.stops, 1);
    // The single entry comes from parking. The restored id 9 was never announced, because the
    // restore didn't finish.
    EXPECT_EQ(followed, std::vector<std::optional<std::uint32_t>>{std::nullopt});
    EXPECT_TRUE(logs.messages("TerminalParking").empty());
}

// This machine as measured: no hardware encoder; libx264 sustains 51 frames a second at
// 2560×1600, 56 at 2048×1280 and 60 or more below; libx265 30, then 45, then 61.
std::shared_ptr<const EncoderCapabilities> softwareOnlyMachine() {
    auto capabilities = std::make_shared<EncoderCapabilities>();
    // Indexed by the ladder, largest size first. At index 0 the 51 covers 30 frames per second but
    // not 60; index 2, with 75, is the first that covers 60.
    capabilities->h264.softwareFramesPerSecond = {51, 56, 75, 90, 120, 140, 200, 300};
    capabilities->hevc.softwareFramesPerSecond = {30, 45, 61, 61, 61, 61, 61, 61};
    return capabilities;
}

ClientProfile withDecoders(AdmissionTicket ticket,
                           std::vector<transport::DecoderComponentCapability> components) {
    // Replaces the decoders and leaves the rest, with a token of 0, as for a tablet that is new to
    // the host.
    ClientProfile client = negotiatedClient(ticket);
    std::get<ClientFeatureNegotiation::Negotiated>(client.decoderNegotiation)
        .capabilities.components = std::move(components);
    return client;
}

struct SoftwareOnlyCase {
    std::string name;
    std::vector<transport::DecoderComponentCapability> decoders;
    VideoCodec codec;
    int ladderIndex;
    int frameRate;
    std::uint8_t reason;
    // The session's encoder, then the planned one unless the session's already produces it.
    std::size_t starts = 2;
};

// Each case on a fresh fixture: the fake encoder keeps running between admissions.
class StreamModeReconcilerSoftwareOnlyTest
    : public StreamModeReconcilerTest,
      public ::testing::WithParamInterface<SoftwareOnlyCase> {};

// The plan has to respect what the encoders sustain before anything is started. An empty exclusion
// list at the end shows that the mode was chosen from the figures and not found by failed
// attempts.
TEST_P(StreamModeReconcilerSoftwareOnlyTest, PlansOnlyModesTheSoftwareEncodersServe) {
    const SoftwareOnlyCase& c = GetParam();
    machine = softwareOnlyMachine();
    make(false);
    ASSERT_EQ(startSession(5, VideoCodec::h264), std::nullopt);
    admit(withDecoders(link.connect(), c.decoders));

    ASSERT_EQ(link.opened.size(), 1u);
    const transport::EffectiveMode& effective = link.opened[0];
    EXPECT_EQ(effective.codec, static_cast<std::uint8_t>(wireCodecId(c.codec)));
    EXPECT_EQ(effective.ladderIndex, c.ladderIndex);
    EXPECT_EQ(effective.frameRate, c.frameRate);
    EXPECT_EQ(effective.reason, c.reason); // 4: limited by this machine
    // No setup known to fail was tried.
    EXPECT_EQ(encoder.starts.size(), c.starts);
    EXPECT_TRUE(reconciler->coordinator().exclusions.empty());
}

// With H.264 at 60 alone, 51 and 56 fall short and 75 at index 2 serves it. HEVC sustains exactly
// 30 at index 0, and that is enough. In the last case no figure fits, so the limit is set aside
// and the reason is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamModeReconcilerSoftwareOnlyTest,
    ::testing::Values(
        // The largest size at 30 comes before a smaller one at 60 in the planner's order.
        SoftwareOnlyCase{"h264AtEveryPoint",
                         {component(0, 1, {{3, 52, everyPoint}})},
                         VideoCodec::h264,
                         0,
                         30,
                         4},
        SoftwareOnlyCase{
            "h264At60Only", {component(0, 1, {{3, 52, 0x00FF}})}, VideoCodec::h264, 2, 60, 4},
        SoftwareOnlyCase{"hevcFirstWhereItSustainsTheRate", usualDecoders().components,
                         VideoCodec::hevc, 0, 30, 4},
        // Nothing the tablet plays is sustained (and it plays no lower rate): its one mode all the
        // same, which the software encoder opens and encodes at the rate it can, rather than no
        // video. The session's H.264 encoder at 2560×1600 already produces it.
        SoftwareOnlyCase{"only2560x1600At60",
                         {component(0, 1, {{3, 52, 0x0001}})},
                         VideoCodec::h264,
                         0,
                         60,
                         0,
                         1}),
    [](const ::testing::TestParamInfo<SoftwareOnlyCase>& info) { return info.param.name; });

// No figures means no limit from this machine, so the same decoder that got 30 in the measured
// case gets 60 here, with reason 0.
TEST_F(StreamModeReconcilerTest, UnmeasuredEveryModeIsPlannedAsTheTabletAllows) {
    make(false);
    ASSERT_EQ(startSession(5, VideoCodec::h264), std::nullopt);
    admit(withDecoders(link.connect(), {component(0, 1, {{3, 52, everyPoint}})}));
    ASSERT_EQ(link.opened.size(), 1u);
    EXPECT_EQ(link.opened[0].ladderIndex, 0);
    EXPECT_EQ(link.opened[0].frameRate, 60);
    EXPECT_EQ(link.opened[0].reason, 0);
}

// New figures matter just when they change the plan of a tablet that is connected. Then the tablet
// is dropped and the encoder rebuilt; otherwise the running stream isn't touched.
TEST_F(StreamModeReconcilerTest, MeasuredFiguresThatChangeTheTabletsPlanServeItAgainInTheNewPlan) {
    machine = std::make_shared<EncoderCapabilities>(EncoderCapabilities::provisionalFigures(false));
    make(false);
    const auto changed = [this](std::shared_ptr<const EncoderCapabilities> figures) {
        // The reconciler fetches the figures through its callback, so they must be in place before
        // it is told of the change.
        machine = std::move(figures);
        runtime.startTask(
            [r = reconciler](CancellationToken) { return r->encoderCapabilitiesChanged(); });
        runtime.runUntilIdle();
    };

    // Before any tablet, new figures change nothing.
    ASSERT_EQ(startSession(5, VideoCodec::h264), std::nullopt);
    changed(std::make_shared<EncoderCapabilities>(EncoderCapabilities::provisionalFigures(true)));
    EXPECT_EQ(encoder.starts.size(), 1u);
    EXPECT_EQ(link.drops, 0);

    // Served with the provisional figures: H.264 at 1920×1200 and 30 is what they sustain.
    machine = std::make_shared<EncoderCapabilities>(EncoderCapabilities::provisionalFigures(false));
    admit(withDecoders(link.connect(), usualDecoders().components));
    ASSERT_EQ(link.opened.size(), 1u);
    EXPECT_EQ(link.opened[0].codec, 1);
    EXPECT_EQ(link.opened[0].ladderIndex, 2);
    EXPECT_EQ(link.opened[0].frameRate, 30);
    ASSERT_EQ(encoder.starts.size(), 2u);

    // Figures that plan the same mode leave the stream alone.
    auto same =
        std::make_shared<EncoderCapabilities>(EncoderCapabilities::provisionalFigures(false));
    // Index 7 is the smallest size, far from the planned one, so the figures differ while the plan
    // doesn't.
    same->hevc.softwareFramesPerSecond[7] = 90;
    changed(same);
    EXPECT_EQ(encoder.starts.size(), 2u);
    EXPECT_EQ(link.drops, 0);

    // The measurement ends: the tablet reconnects and is served HEVC at 2560×1600 and 30.
    changed(softwareOnlyMachine());
    EXPECT_EQ(link.drops, 1);
    // The encoder is rebuilt with the drop, not with the next admission. That admission then finds
    // it matching, and the count is still three after video has opened.
    ASSERT_EQ(encoder.starts.size(), 3u);
    const VideoMode* rebuilt = encoder.starts[2].plannedMode();
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->codec, VideoCodec::hevc);
    EXPECT_EQ(rebuilt->ladderIndex, 0);
    EXPECT_EQ(rebuilt->frameRate, 30);
    admit(withDecoders(link.connect(), usualDecoders().components));
    ASSERT_EQ(link.opened.size(), 2u);
    EXPECT_EQ(link.opened[1].codec, 2);
    EXPECT_EQ(link.opened[1].ladderIndex, 0);
    EXPECT_EQ(link.opened[1].frameRate, 30);
    EXPECT_EQ(encoder.starts.size(), 3u);
    // A changed figure isn't a failure, so the mode that was left behind stays available for later
    // plans.
    EXPECT_TRUE(reconciler->coordinator().exclusions.empty());

    // While the tablet is away, figures change nothing either.
    link.dropClient();
    changed(std::make_shared<EncoderCapabilities>(EncoderCapabilities::provisionalFigures(false)));
    EXPECT_EQ(encoder.starts.size(), 3u);
}

#ifndef NDEBUG
// An operation of the chain that awaits one of the reconciler's own entries.
void awaitAnEntryFromAnOperation() {
    VirtualRuntime runtime;
    std::vector<std::string> events;
    const PixelSize size{2560, 1600};
    FakeEncoder encoder{runtime, events, size};
    FakeLink link{events};
    // The encoder and the link are enough here; every other collaborator is left at its default.
    const auto reconciler =
        StreamModeReconciler::make(runtime, {.encoder = encoder, .video = link});
    runtime.startTask([reconciler](CancellationToken) -> QCoro::Task<void> {
        // The entry queues itself behind the operation that is awaiting it, so each would wait for
        // the other without end. The reconciler detects this and aborts, which turns a silent hang
        // into a visible failure.
        std::function<QCoro::Task<void>()> nested = [reconciler]() -> QCoro::Task<void> {
            co_await reconciler->encoderHung(1);
        };
        co_await reconciler->serializedVoid(nested);
    });
    runtime.runUntilIdle();
}

TEST(StreamModeReconcilerDeathTest, AnOperationAwaitingAnEntryAborts) {
    // In this style the child process runs the test binary afresh instead of going on from a fork,
    // which matters when other threads may exist. The death is matched by its message, so an abort
    // for another reason fails the test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(awaitAnEntryFromAnOperation(), "awaited an entry of its own chain");
}
#endif

} // namespace
} // namespace orvane
