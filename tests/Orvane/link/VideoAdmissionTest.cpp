// How a session begins, opens video and ends: the client profile, the admission operations with
// their tickets, dropping the client and the session-end notice.

#include "tests/Orvane/link/StreamServerHarness.hpp"

#include <gmock/gmock.h>

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using platform::ConnectionState;
using platform::NetworkError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Closure = RotationChannel::Closure;

// The fixture adds nothing to the harness and serves as the base of SessionEndTest. Most tests
// build a server, let a tablet arrive, then call takeEvents() to empty the event list, so that a
// later ElementsAre sees just what the step under test caused.
class VideoAdmissionTest : public StreamServerHarness {};

// A record is filled twice, first with everything and then with the case under test. A field the
// second message leaves out must therefore fall back to its plain value and not keep what the
// first one said.
TEST(ClientFeatureNegotiation, RecordsWhatTheFlagsAndSectionsSay) {
    const auto negotiated = negotiatedFeatures();
    struct Case {
        const char* name;
        wire::ClientFeatures features;
        ClientFeatureNegotiation::DecoderNegotiation decoders;
        bool keyframes, sessionEnd, goingToSleep;
    };
    // The flags decide, not the mere presence of a section. Flags 0x01 | 0x08 give keyframes and
    // session end, and the capabilities sent along still count as Legacy because 0x02 is absent.
    // With 0x02 set but no readable section the outcome is LimitsUnknown, not Legacy.
    const std::vector<Case> cases{
        {"everything", negotiated,
         ClientFeatureNegotiation::Negotiated{*negotiated.decoderCapabilities}, true, true, true},
        {"decoders announced, unreadable",
         {0x02, std::nullopt, std::nullopt},
         ClientFeatureNegotiation::LimitsUnknown{},
         false,
         false,
         false},
        {"no decoder flag",
         {0x01 | 0x08, negotiated.decoderCapabilities, std::nullopt},
         ClientFeatureNegotiation::Legacy{},
         true,
         true,
         false},
        {"going to sleep only",
         {0x10, std::nullopt, negotiated.display},
         ClientFeatureNegotiation::Legacy{},
         false,
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = ClientFeatureNegotiation::fresh();
        record.record(negotiatedFeatures()); // a later message overwrites all five
        record.record(c.features);
        EXPECT_EQ(record.decoderNegotiation, c.decoders);
        EXPECT_EQ(record.requestsKeyframes, c.keyframes);
        EXPECT_EQ(record.understandsSessionEnd, c.sessionEnd);
        EXPECT_EQ(record.understandsGoingToSleep, c.goingToSleep);
        // The display section is taken over as it came: the last case sends flags 0x10 with a
        // section and expects that same section back.
        EXPECT_EQ(record.displaySection, c.features.display);
        // Recording a message does not settle the record. The server's record is found settled
        // once a tablet has been admitted, and from then on later feature messages are ignored.
        EXPECT_FALSE(record.isSettled);
    }
}

// An open channel needs three things together: display settings on, a display section and
// negotiated decoders. The cases take away one at a time and check which Closure is given. A
// tablet that sends no features lacks both section and negotiation, and noDisplaySection is the
// one reported.
TEST_F(VideoAdmissionTest, TheProfileCarriesTheRotationChannelAndTheRecordedFeatures) {
    const wire::ClientFeatures negotiated = negotiatedFeatures();
    wire::ClientFeatures withoutDisplay = negotiated;
    // Flag and section go together, so this case is about a tablet without a display and not about
    // a message that contradicts itself.
    withoutDisplay.flags &= ~wire::WireFormat::featureDisplaySection;
    withoutDisplay.display.reset();
    // Without a decoder section the display section carries no point masks.
    const wire::ClientFeatures legacyWithDisplay{0x04, std::nullopt,
                                                 wire::DisplaySection{2560, 1600, 2500, 1560, {}}};
    struct Case {
        const char* name;
        bool displaySettingsOn;
        std::optional<wire::ClientFeatures> features;
        RotationChannel channel;
    };
    const std::vector<Case> cases{
        {"no features", true, std::nullopt, RotationChannel::closed(Closure::noDisplaySection)},
        {"negotiated with a display", true, negotiated, RotationChannel::open()},
        {"negotiated without a display", true, withoutDisplay,
         RotationChannel::closed(Closure::noDisplaySection)},
        {"legacy with a display", true, legacyWithDisplay,
         RotationChannel::closed(Closure::notNegotiated)},
        {"display settings off", false, negotiated,
         RotationChannel::closed(Closure::helloWithoutDisplaySettings)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The harness keeps profiles from one pass to the next. Without this the size check below
        // would fail from the second case on, and profiles[0] would be the first case's.
        profiles.clear();
        makeAndStart(
            pairedWith({pairedDevice("a", "Tablet a", certificateA)}, c.displaySettingsOn));
        arrive("a", certificateA, c.features);
        ASSERT_EQ(profiles.size(), 1u);
        const ClientProfile& profile = profiles[0];
        EXPECT_EQ(profile.rotationChannel, c.channel);
        // The profile is compared with the server's own record and not with the case, which pins
        // that both tell the same story about one tablet, including the one that sent no features.
        EXPECT_EQ(profile.decoderNegotiation, server->clientFeatures().decoderNegotiation);
        EXPECT_EQ(profile.displaySection, server->clientFeatures().displaySection);
        EXPECT_EQ(profile.requestsKeyframes, c.features && (c.features->flags & 1) != 0);
        EXPECT_EQ(profile.deviceId, "a");
        EXPECT_EQ(profile.tabletName, "Tablet a");
        EXPECT_FALSE(profile.isLoopback);
        // Negotiated tablets, and every tablet with display settings on, wait for openVideo.
        EXPECT_FALSE(server->videoOpened());
    }
}

// This tablet sends no features and the host has display settings off, so nobody will call
// openVideo for it. The server opens video by itself, and must do so before the profile callback,
// which can then already count on an attached sink. No effective mode goes out on this path.
TEST_F(VideoAdmissionTest, WithoutDisplaySettingsALegacyTabletsVideoOpensBeforeItsProfile) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}, false));
    auto tablet = arrive("a", certificateA);
    EXPECT_THAT(takeEvents(), ElementsAre("dropped:replaced", "video", "profile:a"));
    EXPECT_TRUE(server->videoOpened());
    EXPECT_EQ(sink->attached(), tablet);
    EXPECT_THAT(sentOf<wire::EffectiveMode>(*tablet), IsEmpty());
}

TEST_F(VideoAdmissionTest, OpenVideoSendsTheModeBeforeAttachingTheSink) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto tablet = arrive("a", certificateA, negotiatedFeatures());
    takeEvents();
    std::size_t sendsWhenAttached = 0;
    // This takes the place of the harness's callback, so it has to push the "video" event itself.
    // It notes how many sends the tablet had seen at the moment the opening was reported.
    server->onVideoOpened = [&] {
        sendsWhenAttached = tablet->sendCount();
        events.push_back("video");
    };
    EXPECT_TRUE(server->isCurrent(ticket()));
    ASSERT_TRUE(server->openVideo(ticket(), modeFor(9, 1, 1)));
    EXPECT_EQ(sentMessages(*tablet).back(), wire::Message(modeFor(9, 1, 1)));
    // Equal counts prove the order: had the mode been written after the callback, the final count
    // would be higher than the noted one.
    EXPECT_EQ(sendsWhenAttached, tablet->sendCount());
    EXPECT_EQ(sink->attached(), tablet);
    EXPECT_TRUE(server->videoOpened());
    // For a negotiated tablet the mode is also remembered, since decoder reports are later matched
    // against it.
    EXPECT_EQ(server->clientFeatures().issuedMode, modeFor(9, 1, 1));
    EXPECT_THAT(takeEvents(), ElementsAre("video"));

    // A terminal mode is only sent.
    const std::size_t attachments = sink->attachments.size();
    // The fourth argument makes this mode terminal. It goes to the tablet under the same ticket,
    // while the number of sink attachments stays as it was.
    server->sendEffectiveMode(ticket(), modeFor(9, 1, 2, 1));
    EXPECT_EQ(sentMessages(*tablet).back(), wire::Message(modeFor(9, 1, 2, 1)));
    EXPECT_EQ(sink->attachments.size(), attachments);

    // Opening again with a ticket that is still current attaches the sink once more. The last
    // message remains the terminal mode, so no newer mode was written.
    ASSERT_TRUE(server->openVideoWithoutMode(ticket()));
    EXPECT_EQ(sink->attachments.size(), attachments + 1);
    EXPECT_EQ(sentMessages(*tablet).back(), wire::Message(modeFor(9, 1, 2, 1)));
}

TEST_F(VideoAdmissionTest, StaleTicketsDoNothing) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA),
                             pairedDevice("b", "Tablet b", certificateB)}));
    auto first = arrive("a", certificateA, negotiatedFeatures());
    // The ticket has to be taken while the first tablet is still the session; after the next
    // arrival ticket() would belong to the second.
    const AdmissionTicket old = ticket();
    auto second = arrive("b", certificateB, negotiatedFeatures());
    // Both connections are counted together, because a stale call could go wrong by writing to the
    // old tablet as well as to the new one.
    const std::size_t sends = second->sendCount() + first->sendCount();
    takeEvents();

    EXPECT_FALSE(server->isCurrent(old));
    EXPECT_FALSE(server->openVideo(old, modeFor(1, 1, 1)));
    EXPECT_FALSE(server->openVideoWithoutMode(old));
    server->sendEffectiveMode(old, modeFor(1, 1, 1));
    server->drop(old);
    EXPECT_EQ(second->sendCount() + first->sendCount(), sends);
    EXPECT_THAT(takeEvents(), IsEmpty());
    EXPECT_FALSE(server->videoOpened());
    // A refused openVideo must leave no trace in the second tablet's record either, or that
    // tablet's reports would be matched against a mode it was never sent.
    EXPECT_EQ(server->clientFeatures().issuedMode, std::nullopt);

    // A ticket goes stale as soon as the session is reset, too.
    const AdmissionTicket current = ticket();
    // Dropping the client leaves the connection serial unchanged, so a ticket cannot be judged by
    // its number alone: there must also be a session for it to belong to.
    server->dropClient();
    EXPECT_FALSE(server->isCurrent(current));
    EXPECT_FALSE(server->openVideo(current, modeFor(1, 1, 1)));
}

TEST_F(VideoAdmissionTest, DropClosesTheTicketsSession) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto tablet = arrive("a", certificateA);
    takeEvents();
    // Unlike dropClient(), drop() cancels the connection as well. Both the cancel and the report
    // happen within the call, before the runtime runs.
    server->drop(ticket());
    EXPECT_TRUE(tablet->isCancelled());
    EXPECT_THAT(takeEvents(), ElementsAre("dropped:droppedByHost"));
    // The cancelled connection's own state change is handed out here. It must not be reported as a
    // second drop, such as a transport loss.
    runtime.runUntilIdle();
    EXPECT_THAT(takeEvents(), IsEmpty());
}

TEST_F(VideoAdmissionTest, AnEffectiveModeThatCannotBeWrittenEndsTheSession) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto tablet = arrive("a", certificateA, negotiatedFeatures());
    takeEvents();
    logLines();
    ASSERT_TRUE(server->openVideo(ticket(), modeFor(1, 1, 1)));
    // openVideo succeeds as soon as the send has been started, so the write is still outstanding
    // here and is failed after the fact. The loss then shows up when the runtime runs, which is
    // why "video" comes before "dropped:transportLost".
    tablet->failNextSend(NetworkError(EPIPE, "Broken pipe"));
    runtime.runUntilIdle();
    EXPECT_THAT(logLines(), ElementsAre("effective mode send failed: Broken pipe"));
    EXPECT_TRUE(tablet->isCancelled());
    EXPECT_THAT(takeEvents(), ElementsAre("video", "dropped:transportLost"));
}

// ---- Session end ---------------------------------------------------------------------------

class SessionEndTest : public VideoAdmissionTest {
protected:
    // Brings a session to the point where its end notice is on the way but not yet written. The
    // order matters: dropClient() makes the server forget the connection, so it is fetched first
    // and handed to sendSessionEnd() explicitly. The tests then decide how the outstanding send
    // ends.
    std::shared_ptr<MemoryConnection> endSession() {
        makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
        auto tablet = arrive("a", certificateA, negotiatedFeatures());
        takeEvents();
        logLines();
        // As the host ends a session: connection taken, listener cancelled, client dropped.
        auto connection = server->connection();
        server->cancelListener();
        server->dropClient();
        EXPECT_THAT(takeEvents(), ElementsAre("dropped:droppedByHost"));
        server->sendSessionEnd(wire::SessionEndReason::sharingStopped, wire::HostSide::unknown,
                               connection, [this, tablet] {
                                   completions.push_back(runtime.now(platform::Clock::continuous));
                                   // Read inside the completion, this shows that the connection
                                   // was already cancelled when the caller was told, not merely
                                   // some time later.
                                   cancelledAtCompletion = tablet->isCancelled();
                               });
        // Virtual time moves only when a test advances it, so this is also the moment the notice
        // was handed over, and completion times can be compared exactly.
        startedAt = runtime.now(platform::Clock::continuous);
        EXPECT_EQ(sentMessages(*tablet).back(),
                  wire::Message(wire::SessionEnd{wire::SessionEndReason::sharingStopped,
                                                 wire::HostSide::unknown}));
        return tablet;
    }

    std::vector<platform::ClockTime> completions;
    bool cancelledAtCompletion = false;
    platform::ClockTime startedAt{};
};

// The notice is written after 100 ms, well inside the grace, and the close follows at once. The
// further second runs past the 300 ms limit to show that the limit does not complete the ending
// again.
TEST_F(SessionEndTest, TheConnectionClosesWhenTheNoticeIsWritten) {
    auto tablet = endSession();
    runtime.advance(100ms);
    tablet->completeAllSends();
    runtime.runUntilIdle();
    EXPECT_THAT(completions, ElementsAre(startedAt + 100ms));
    EXPECT_TRUE(cancelledAtCompletion);
    runtime.advance(1s);
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_THAT(logLines(), ElementsAre("ending the tablet's session (reason 1); its connection closes once that is sent"));
}

TEST_F(SessionEndTest, AFailedNoticeIsLoggedAndTheConnectionClosedAllTheSame) {
    auto tablet = endSession();
    tablet->failNextSend(NetworkError(ECONNRESET, "Connection reset by peer"));
    runtime.runUntilIdle();
    EXPECT_THAT(logLines(), ElementsAre("ending the tablet's session (reason 1); its connection closes once that is sent",
                                        "session end notice failed: Connection reset by peer"));
    // The failure counts as an ending too: completion comes at the starting time itself, without
    // waiting for the grace to run out.
    EXPECT_THAT(completions, ElementsAre(startedAt));
    EXPECT_TRUE(cancelledAtCompletion);
    runtime.advance(1s);
    EXPECT_EQ(completions.size(), 1u);
}

TEST_F(SessionEndTest, ANoticeThatIsNeverWrittenIsCutOffAfterTheGrace) {
    auto tablet = endSession();
    // The grace is 300 ms and exact: at 299 ms the connection is still up and nothing is
    // completed, and one more millisecond closes it.
    runtime.advance(299ms);
    EXPECT_THAT(completions, IsEmpty());
    EXPECT_FALSE(tablet->isCancelled());
    runtime.advance(1ms);
    EXPECT_THAT(completions, ElementsAre(startedAt + 300ms));
    EXPECT_TRUE(cancelledAtCompletion);
    runtime.advance(1s); // the cancel also ends the outstanding send: nothing more happens
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_THAT(logLines(),
                ElementsAre("ending the tablet's session (reason 1); its connection closes once that is sent",
                            "session end notice failed: Operation canceled"));
    // The client was dropped before the notice went out, so closing the connection now has no
    // session to report lost.
    EXPECT_THAT(takeEvents(), IsEmpty());
}

} // namespace
} // namespace orvane::testing
