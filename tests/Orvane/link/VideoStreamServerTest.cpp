// The stream server's listener, connections, decoding and resets, on virtual time with the
// in-memory twin.

#include "Orvane/link/TransportError.hpp"
#include "tests/Orvane/link/StreamServerHarness.hpp"

#include <gmock/gmock.h>

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using platform::ConnectionState;
using platform::Endpoint;
using platform::ListenerState;
using platform::NetworkError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Calls on the server act at once, but what listeners, connections and timers do arrives when the
// runtime runs, hence the runUntilIdle() or advance() ahead of many checks. connect() yields a
// newcomer that has been sent its hello, while arrive() goes on to identify it as a tablet.
class StreamServerTest : public StreamServerHarness {};

// ---- Listener ---------------------------------------------------------------------------------

TEST_F(StreamServerTest, StartListensOnItsPortAndAdvertisesOnceBound) {
    make({});
    EXPECT_EQ(server->listenerState(), std::nullopt);
    server->start();
    // A second start while the first is under way must do nothing: one listener is requested and
    // the service is registered once.
    server->start();
    runtime.runUntilIdle();
    ASSERT_EQ(listenerRequests.size(), 1u);
    EXPECT_EQ(listenerRequests[0].first, 9000);
    EXPECT_EQ(listenerRequests[0].second, hostIdentity->certificateDer);
    EXPECT_EQ(server->listenerState(), ListenerState::ready);
    using Registration = platform::RecordingServiceAdvertiser::Registration;
    // The whole list of calls is compared, so a registration made too early, a repeated one or a
    // withdrawal in between would fail the test.
    EXPECT_EQ(advertiser->calls(), (std::vector<std::optional<Registration>>{Registration{
                                       platform::computerName(), "_orvane._tcp", 9000}}));
}

// Whatever goes wrong, start() throws in the call itself and leaves no listener and no
// advertisement behind. Listener and TLS trouble comes out as a TransportError, whereas an error
// from the host identity passes through with its own type.
TEST_F(StreamServerTest, AFailedStartLeavesNoListenerAndAdvertisesNothing) {
    struct Case {
        const char* name;
        std::function<void(StreamServerTest&)> arrange;
        std::optional<TransportError> expected; // none: the host identity's own error
    };
    const std::vector<Case> cases{
        {"no TLS identity", [](StreamServerTest& t) { t.hostIdentity.reset(); },
         TransportError::transportFailed("couldn't create the TLS identity")},
        {"empty key", [](StreamServerTest& t) { t.hostIdentity->privateKeyPkcs8Der.clear(); },
         TransportError::transportFailed("couldn't create the TLS identity")},
        {"port taken",
         [](StreamServerTest& t) {
             t.bindError = NetworkError(EADDRINUSE, "Address already in use");
         },
         TransportError::transportFailed("Address already in use")},
        {"listener refused",
         [](StreamServerTest& t) {
             t.listenerFactoryError = NetworkError(EINVAL, "couldn't create the TLS identity");
         },
         TransportError::transportFailed("couldn't create the TLS identity")},
        {"keychain",
         [](StreamServerTest& t) {
             t.identityError =
                 HostIdentityError(HostIdentityError::Case::keychainUnavailable, "locked");
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases change the fixture itself, so each pass first restores everything. Otherwise
        // the identity removed by the first case would make the later ones fail for the wrong
        // reason.
        hostIdentity = platform::TlsIdentity{Bytes{0x30, 0x01}, Bytes{0x30, 0x02}};
        identityError.reset();
        bindError.reset();
        listenerFactoryError.reset();
        c.arrange(*this);
        make({});
        if (c.expected) {
            try {
                // The try block is needed to compare the error's content, which EXPECT_THROW below
                // does not do. A start that succeeds has to be reported by hand, as no exception
                // would then reach the check.
                server->start();
                ADD_FAILURE() << "start succeeded";
            } catch (const TransportError& error) {
                EXPECT_EQ(error, *c.expected);
            }
        } else {
            EXPECT_THROW(server->start(), HostIdentityError);
        }
        EXPECT_EQ(server->listener(), nullptr);
        EXPECT_THAT(advertiser->calls(), IsEmpty());
    }
}

TEST_F(StreamServerTest, StopWithdrawsTheServiceAndAStartAfterItCountsOn) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto first = arrive("a", certificateA);
    EXPECT_EQ(server->connectionSerial(), 1u);
    takeEvents();

    server->stop();
    EXPECT_TRUE(first->isCancelled());
    EXPECT_EQ(server->listener(), nullptr);
    // The server has let go of its listener, so the harness's own list is used to see that it was
    // really cancelled and not just forgotten.
    EXPECT_EQ(listeners[0]->state(), ListenerState::cancelled);
    EXPECT_FALSE(advertiser->current().has_value());
    EXPECT_THAT(takeEvents(), ElementsAre("dropped:droppedByHost"));
    runtime.runUntilIdle(); // the cancelled state is no longer the server's
    EXPECT_THAT(takeEvents(), IsEmpty());

    // With nobody connected it still reports the drop.
    server->stop();
    EXPECT_THAT(takeEvents(), ElementsAre("dropped:droppedByHost"));

    server->start();
    runtime.runUntilIdle();
    EXPECT_EQ(listeners.size(), 2u);
    EXPECT_TRUE(advertiser->current().has_value());
    arrive("a", certificateA);
    // The serial goes on from 1 to 2 across stop and start. Starting again at 1 would let a ticket
    // from before the stop match the new session.
    EXPECT_EQ(server->connectionSerial(), 2u);
}

// Cancelling the listener is the milder half of a stop. Newcomers still waiting belong to the
// listener and go with it; the admitted tablet has a session of its own and stays, so that a
// session end can still be sent to it.
TEST_F(StreamServerTest, CancellingTheListenerClosesAWaitingNewcomerButKeepsTheSession) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto tablet = arrive("a", certificateA);
    auto newcomer = connect(certificateB);
    server->cancelListener();
    EXPECT_TRUE(newcomer->isCancelled());
    EXPECT_FALSE(tablet->isCancelled());
    EXPECT_EQ(server->connection(), tablet);
    EXPECT_FALSE(advertiser->current().has_value());
    EXPECT_EQ(server->listenerState(), std::nullopt);
}

// ---- Hello and admission of newcomers ---------------------------------------------------------

TEST_F(StreamServerTest, TheHelloCarriesTheVersionAndTheDisplaySettingsBit) {
    for (const bool displaySettingsOn : {true, false}) {
        makeAndStart(pairedWith({}, displaySettingsOn));
        auto connection = connect();
        const auto hellos = sentOf<wire::Hello>(*connection);
        ASSERT_EQ(hellos.size(), 1u);
        // Display settings add the one bit 0x200: 0x1FF without them, 0x3FF with them. The version
        // is the same in both.
        EXPECT_EQ(hellos[0], (wire::Hello{3, displaySettingsOn ? 0x3FFu : 0x1FFu}));
        // The server already waits for the answer, with exactly one receive outstanding.
        EXPECT_EQ(connection->armedReceiveCount(), 1u);
    }
}

TEST_F(StreamServerTest, ThePairedTabletsSessionBeginsAfterReplacedIsReported) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto connection = connect(certificateA);
    // Until it identifies itself a connection is merely pending: there is no session and nothing
    // has been reported, although the tablet's certificate is one the host knows.
    EXPECT_EQ(server->connection(), nullptr);
    EXPECT_EQ(server->pendingConnection(), connection);
    EXPECT_THAT(takeEvents(), IsEmpty());

    // "dropped:replaced" is reported even though no session existed before. It comes ahead of the
    // profile, so a listener to these events can clear the old state before it hears of the new
    // tablet.
    deliver(connection, {negotiatedFeatures(), identity("a", "Renamed", certificateA)});
    EXPECT_THAT(takeEvents(), ElementsAre("dropped:replaced", "profile:a"));
    EXPECT_EQ(server->connection(), connection);
    EXPECT_EQ(server->pendingConnection(), nullptr);
    EXPECT_TRUE(server->isClientConnected());
    EXPECT_EQ(server->connectionSerial(), 1u);
    // A renamed tablet goes on under its new name; its stored entry stays as it was.
    EXPECT_EQ(server->connectedDeviceName(), "Renamed");
    EXPECT_EQ(server->trustedStore().device("a")->name, "Tablet a");
    EXPECT_THAT(saves, IsEmpty());
    EXPECT_THAT(logLines(), ElementsAre("client connected: Renamed"));
    EXPECT_TRUE(server->clientFeatures().isSettled);
    EXPECT_TRUE(server->clientFeatures().understandsSessionEnd);
    ASSERT_EQ(profiles.size(), 1u);
    // The ticket carries the connection serial, 1 for the first session.
    EXPECT_EQ(profiles[0].admission, AdmissionTicket{1});
    EXPECT_EQ(profiles[0].tabletName, "Renamed");
    // The sink was detached once, as part of the replacement, and nothing has been attached since:
    // this tablet still waits for openVideo.
    EXPECT_EQ(sink->attachments, (std::vector<std::shared_ptr<platform::Connection>>{nullptr}));
}

// The drop callback runs in the middle of an admission and may call back into the server. After it
// returns, the server has to look again whether the newcomer is still wanted; going on regardless
// would make a cancelled connection the session.
TEST_F(StreamServerTest, AStopWhileTheReplacementIsReportedAdmitsNobody) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    server->onClientDropped = [this](ClientDropCause cause) {
        events.push_back(cause == ClientDropCause::replaced ? "replaced" : "other");
        // stop() reports a drop of its own through this same callback, even with nobody connected.
        // Without the check on the cause, the two would call each other without end.
        if (cause == ClientDropCause::replaced) {
            server->stop();
        }
    };
    auto connection = connect(certificateA);
    deliver(connection, {identity("a", "Tablet a", certificateA)});
    EXPECT_TRUE(connection->isCancelled());
    EXPECT_FALSE(server->isClientConnected());
    EXPECT_EQ(server->connection(), nullptr);
    EXPECT_EQ(server->pendingConnection(), nullptr);
    EXPECT_THAT(profiles, IsEmpty());
    // "other" is the report of the stop, made while the replacement was still being reported.
    EXPECT_THAT(takeEvents(), ElementsAre("replaced", "other"));
}

TEST_F(StreamServerTest, ABareConnectionDoesNotDisturbTheSession) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto tablet = arrive("a", certificateA, negotiatedFeatures());
    ASSERT_TRUE(server->openVideo(ticket(), modeFor(7, 1, 1)));
    takeEvents();
    logLines();
    const auto features = server->clientFeatures();
    const std::size_t attachments = sink->attachments.size();

    // A stranger connects, says what it likes but never identifies.
    auto stranger = connect(certificateB);
    // Each message would have an effect if it came from the session. The decoder report even
    // carries the numbers of the mode just issued, so that it can be refused for its sender alone.
    deliver(stranger, {wire::ClientFeatures{0, std::nullopt, std::nullopt},
                       wire::ClockSyncRequest{42}, wire::InputEvent{1, 5, 5},
                       wire::RecoveryRequest{0, wire::RecoveryReason::decoderError},
                       wire::DecoderReport{7, 1, 1, 1}});
    // Clock sync is the exception: it is answered before a connection has identified itself.
    EXPECT_EQ(sentOf<wire::ClockSyncResponse>(*stranger).size(), 1u);
    EXPECT_THAT(inputs, IsEmpty());
    EXPECT_THAT(reports, IsEmpty());
    EXPECT_THAT(sink->recoveries, IsEmpty());
    EXPECT_EQ(server->clientFeatures(), features);

    runtime.advance(5s);
    EXPECT_TRUE(stranger->isCancelled());
    EXPECT_THAT(logLines(), ElementsAre("identity-wait timeout; dropping unauthenticated peer"));
    // The stranger's cancel is delivered here; it must not be mistaken for the end of the tablet's
    // connection.
    runtime.runUntilIdle();

    // The session goes on as it was.
    EXPECT_THAT(takeEvents(), IsEmpty());
    EXPECT_FALSE(tablet->isCancelled());
    EXPECT_EQ(server->connection(), tablet);
    EXPECT_TRUE(server->isClientConnected());
    EXPECT_TRUE(server->videoOpened());
    EXPECT_EQ(server->connectionSerial(), 1u);
    EXPECT_EQ(sink->attachments.size(), attachments);
    // Input still passes, so the session is not only present but working, with its video gate open
    // as before.
    deliver(tablet, {wire::InputEvent{1, 9, 9}});
    EXPECT_EQ(inputs.size(), 1u);
}

// A takeover has to leave nothing of the first tablet behind: not its connection, open video,
// attached sink, ticket or features.
TEST_F(StreamServerTest, AnAdmittedNewcomerReplacesTheSessionWithItsOwnFeatures) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA),
                             pairedDevice("b", "Tablet b", certificateB)}));
    auto first = arrive("a", certificateA, negotiatedFeatures());
    ASSERT_TRUE(server->openVideo(ticket(), modeFor(7, 1, 1)));
    const AdmissionTicket firstTicket = ticket();
    takeEvents();

    auto second = connect(certificateB);
    const wire::ClientFeatures legacy{wire::WireFormat::featureRequestsKeyframes, std::nullopt,
                                      std::nullopt};
    // A newcomer's features are kept with its own connection until it is admitted. Writing them to
    // the server's record now would change how the running session is treated.
    deliver(second, {legacy});
    EXPECT_TRUE(server->clientFeatures().understandsSessionEnd); // still the first tablet's
    deliver(second, {identity("b", "Tablet b", certificateB)});

    EXPECT_TRUE(first->isCancelled());
    EXPECT_THAT(takeEvents(), ElementsAre("dropped:replaced", "profile:b"));
    EXPECT_EQ(server->connectionSerial(), 2u);
    EXPECT_EQ(server->connection(), second);
    EXPECT_FALSE(server->videoOpened());
    EXPECT_EQ(sink->attached(), nullptr);
    EXPECT_FALSE(server->isCurrent(firstTicket));
    EXPECT_FALSE(server->openVideo(firstTicket, modeFor(7, 1, 2)));
    // The expected record is built from nothing but the second tablet's message. Comparing it
    // whole also catches leftovers, such as the mode issued to the first tablet.
    ClientFeatureNegotiation expected;
    expected.record(legacy);
    expected.isSettled = true;
    EXPECT_EQ(server->clientFeatures(), expected);

    // The replaced connection's own ending is no longer the server's business.
    runtime.runUntilIdle();
    EXPECT_THAT(takeEvents(), IsEmpty());
    EXPECT_TRUE(server->isClientConnected());
}

// A newer newcomer does not push an older one out: a bare connection must not keep a tablet
// whose identity is on its way from being admitted.
TEST_F(StreamServerTest, NewcomersWaitSideBySideEachWithItsOwnIdentityWait) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA),
                             pairedDevice("b", "Tablet b", certificateB)}));
    auto tablet = arrive("a", certificateA);
    takeEvents();
    auto older = connect(certificateB);
    // The three seconds set the two waits apart: the older runs out 5 s after the start, the newer
    // at 8 s.
    runtime.advance(3s);
    auto newer = connect(certificateC);
    EXPECT_FALSE(older->isCancelled());
    // Waiting connections are listed in the order they arrived.
    EXPECT_EQ(server->pendingConnections(),
              (std::vector<std::shared_ptr<platform::Connection>>{older, newer}));
    // The session changes only when one of them is admitted.
    EXPECT_EQ(server->connection(), tablet);
    deliver(older, {identity("b", "Tablet b", certificateB)});
    EXPECT_THAT(takeEvents(), ElementsAre("dropped:replaced", "profile:b"));
    EXPECT_EQ(server->connection(), older);
    EXPECT_EQ(server->connectionSerial(), 2u);
    EXPECT_TRUE(tablet->isCancelled());
    // The newer one's wait runs from its own hello.
    EXPECT_EQ(server->pendingConnection(), newer);
    // Still at 3 s on the test's clock, since nothing above advanced it. The newer one goes at 3 s
    // + 4999 ms + 1 ms = 8 s; a wait shared with the older would have ended it at 5 s.
    runtime.advance(4999ms);
    EXPECT_FALSE(newer->isCancelled());
    runtime.advance(1ms);
    EXPECT_TRUE(newer->isCancelled());
}

// Three ways to be turned away: a known id under a different certificate, an id the host does not
// know, and an empty id. In each the newcomer alone is closed.
TEST_F(StreamServerTest, RefusedDeniedAndMalformedNewcomersLeaveTheSession) {
    const std::vector<std::pair<const char*, wire::ClientIdentity>> cases{
        {"certificate of another", identity("a", "Tablet a", certificateB)},
        {"unknown, denied", identity("x", "Stranger", certificateB)},
        {"malformed", identity("", "Nameless", certificateB)},
    };
    for (const auto& [name, sent] : cases) {
        SCOPED_TRACE(name);
        makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
        auto tablet = arrive("a", certificateA);
        takeEvents();
        auto newcomer = connect(certificateB);
        deliver(newcomer, {sent});
        EXPECT_TRUE(newcomer->isCancelled());
        EXPECT_FALSE(tablet->isCancelled());
        EXPECT_EQ(server->connection(), tablet);
        EXPECT_EQ(server->connectionSerial(), 1u);
        for (const std::string& event : takeEvents()) {
            // Searching from position 0 makes this a test for the prefix. Other events may occur
            // while a newcomer is judged; a drop is the one that would mean the session was
            // touched.
            EXPECT_EQ(event.rfind("dropped:", 0), std::string::npos) << event;
        }
        EXPECT_TRUE(server->isClientConnected());
    }
}

TEST_F(StreamServerTest, ANewcomersEndingOrFailedHelloFiresNothing) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto tablet = arrive("a", certificateA);
    takeEvents();
    logLines();

    auto failing = connect(certificateB);
    // This newcomer goes by itself. The server has to take it off the waiting list, but there is
    // nothing for it to close.
    failing->setState(ConnectionState::failed, NetworkError(ECONNRESET, "reset"));
    runtime.runUntilIdle();
    EXPECT_EQ(server->pendingConnection(), nullptr);

    // Built by hand instead of with connect(), because the hello must still be on its way when it
    // is made to fail.
    auto silentHello = MemoryConnection::make(runtime);
    listeners.back()->accept(silentHello);
    runtime.runUntilIdle();
    silentHello->setState(ConnectionState::ready);
    runtime.runUntilIdle();
    silentHello->failNextSend(NetworkError(EPIPE, "Broken pipe"));
    runtime.runUntilIdle();
    EXPECT_TRUE(silentHello->isCancelled());
    EXPECT_EQ(silentHello->armedReceiveCount(), 0u);
    // Runs well past the five-second identity wait, to show that no timer outlives either newcomer
    // and adds a timeout line to the log.
    runtime.advance(10s);

    EXPECT_THAT(takeEvents(), IsEmpty());
    // The server's own close says why; the newcomer that went by itself leaves no line.
    EXPECT_THAT(logLines(), ElementsAre("closing a waiting connection from 192.168.1.20: the hello "
                                        "could not be sent: Broken pipe"));
    EXPECT_EQ(server->connection(), tablet);
    EXPECT_TRUE(server->isClientConnected());
}

// ---- Identity wait -------------------------------------------------------------------------

TEST_F(StreamServerTest, ANewcomerHasFiveSecondsFromTheHelloToIdentify) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    // The connection is again set up step by step, so that the test can hold back the completion
    // of the hello.
    auto connection = MemoryConnection::make(runtime);
    listeners.back()->accept(connection);
    runtime.runUntilIdle();
    connection->setState(ConnectionState::ready);
    runtime.runUntilIdle();
    runtime.advance(2s); // the hello's send has not completed: no wait yet
    // The wait starts here, at 2 s. The connection therefore lasts until 7 s and not until 5 s,
    // and a slow link does not eat into the tablet's time to answer.
    connection->completeAllSends();
    runtime.runUntilIdle();
    runtime.advance(4999ms);
    EXPECT_FALSE(connection->isCancelled());
    runtime.advance(1ms);
    EXPECT_TRUE(connection->isCancelled());
    EXPECT_THAT(logLines(), ElementsAre("identity-wait timeout; dropping unauthenticated peer"));
    runtime.runUntilIdle();
    // No session had begun, so none is reported lost.
    EXPECT_THAT(takeEvents(), IsEmpty());

    // An identity stops the wait.
    auto tablet = connect(certificateA);
    runtime.advance(3s);
    deliver(tablet, {identity("a", "Tablet a", certificateA)});
    // Together with the three seconds before the identity this is 13 s, far beyond the wait. A
    // timer left running would have cut off an admitted tablet two seconds in.
    runtime.advance(10s);
    EXPECT_FALSE(tablet->isCancelled());
    EXPECT_THAT(logLines(), ElementsAre("client connected: Tablet a"));
}

// ---- Decoding ------------------------------------------------------------------------------

TEST_F(StreamServerTest, WholeFramesAreDispatchedAndAPartialOneWaitsForTheRest) {
    makeAndStart();
    auto connection = connect();
    Bytes bytes = frames({wire::ClockSyncRequest{1}, wire::ClockSyncRequest{2}});
    const Bytes third = frame(wire::ClockSyncRequest{3});
    bytes.insert(bytes.end(), third.begin(), third.begin() + 6);
    // Taken before the delivery. Virtual time stands still while the runtime just works off what
    // is due, so this is also the time at which the chunk is handled.
    const std::uint64_t firstChunkAt = runtime.mediaMicros();
    connection->deliver(bytes);
    runtime.runUntilIdle();
    runtime.advance(250ms);
    connection->deliver(Bytes(third.begin() + 6, third.end()));
    runtime.runUntilIdle();

    const auto responses = sentOf<wire::ClockSyncResponse>(*connection);
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_EQ(responses[0], (wire::ClockSyncResponse{1, firstChunkAt, firstChunkAt}));
    EXPECT_EQ(responses[1].serverRecvMicros, firstChunkAt);
    EXPECT_EQ(responses[2].originClientMicros, 3u);
    // A frame counts as received when the chunk that completes it arrives: 250 ms, or 250'000
    // microseconds, after the first. Using the time of its first bytes would spoil the clock
    // estimate by the time it spent waiting.
    EXPECT_EQ(responses[2].serverRecvMicros, firstChunkAt + 250'000);
    EXPECT_LE(responses[2].serverRecvMicros, responses[2].serverSendMicros);
    // After several frames in one chunk there is still a single receive outstanding, not one for
    // each frame.
    EXPECT_EQ(connection->armedReceiveCount(), 1u);
}

TEST_F(StreamServerTest, ADecodeErrorClosesOnlyTheConnectionItCameFrom) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto tablet = arrive("a", certificateA);
    auto newcomer = connect(certificateB);
    takeEvents();
    logLines();

    // The newcomer's bad frame closes the newcomer.
    Bytes bad = frame(wire::ClockSyncRequest{1});
    const Bytes unknownTag{0x63, 0, 0, 0, 1, 0};
    bad.insert(bad.end(), unknownTag.begin(), unknownTag.end());
    const Bytes after = frame(wire::ClockSyncRequest{2});
    bad.insert(bad.end(), after.begin(), after.end());
    newcomer->deliver(bad);
    runtime.runUntilIdle();
    EXPECT_EQ(sentOf<wire::ClockSyncResponse>(*newcomer).size(), 1u);
    EXPECT_TRUE(newcomer->isCancelled());
    EXPECT_THAT(logLines(),
                ElementsAre("clock-sync decode failed: Unknown message type tag: 0x63"));
    // A waiting newcomer has no session to lose, so its bad frame is logged but not reported.
    EXPECT_THAT(takeEvents(), IsEmpty());
    EXPECT_FALSE(tablet->isCancelled());

    // The tablet's own bad frame ends its session as a transport loss.
    tablet->deliver(bad);
    runtime.runUntilIdle();
    EXPECT_EQ(sentOf<wire::ClockSyncResponse>(*tablet).size(), 1u);
    EXPECT_TRUE(tablet->isCancelled());
    EXPECT_THAT(takeEvents(), ElementsAre("dropped:transportLost"));
}

// The end of the stream means that the tablet will send no more, not that it is gone: the server
// can still write to it. The session lasts until the connection itself ends or the host closes it.
TEST_F(StreamServerTest, TheEndOfTheStreamStopsReadingButKeepsTheSession) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto tablet = arrive("a", certificateA);
    takeEvents();
    tablet->deliver(frame(wire::ClockSyncRequest{5}));
    tablet->deliverEndOfStream();
    runtime.runUntilIdle();
    EXPECT_EQ(sentOf<wire::ClockSyncResponse>(*tablet).size(), 1u);
    // Nothing more can arrive, so no new receive is set up. The frame that came just before the
    // end was still answered.
    EXPECT_EQ(tablet->armedReceiveCount(), 0u);
    EXPECT_TRUE(server->isClientConnected());
    EXPECT_THAT(takeEvents(), IsEmpty());
}

// ---- Gates ---------------------------------------------------------------------------------

TEST_F(StreamServerTest, InputPassesOnceTheTabletIsConnectedAndVideoIsOpenWhereThatCounts) {
    struct Case {
        bool displaySettingsOn;
        bool openVideo;
        std::size_t delivered;
    };
    // With display settings on, input waits for video to open. With them off it passes although
    // this negotiated tablet's video is not open, so being connected is enough there.
    for (const Case c : {Case{true, false, 0}, Case{true, true, 1}, Case{false, false, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.displaySettingsOn << c.openVideo);
        inputs.clear();
        makeAndStart(
            pairedWith({pairedDevice("a", "Tablet a", certificateA)}, c.displaySettingsOn));
        auto tablet = connect(certificateA);
        // Early input is thrown away and not saved up: were it held back until admission, it would
        // turn up below as an extra entry ahead of {1, 2, 3}.
        deliver(tablet, {wire::InputEvent{1, 1, 1}}); // before the identity: never
        deliver(tablet, {negotiatedFeatures(), identity("a", "Tablet a", certificateA)});
        if (c.openVideo) {
            server->openVideoWithoutMode(ticket());
        }
        deliver(tablet, {wire::InputEvent{1, 2, 3}});
        ASSERT_EQ(inputs.size(), c.delivered);
        if (c.delivered) {
            EXPECT_EQ(inputs[0], (wire::InputEvent{1, 2, 3}));
        }
    }
}

TEST_F(StreamServerTest, FeaturesAfterTheSessionBeganAreIgnored) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto tablet = arrive("a", certificateA, negotiatedFeatures());
    const auto settled = server->clientFeatures();
    // An empty message would turn off everything the tablet negotiated, as recording overwrites
    // all fields. The settled record has to refuse it.
    deliver(tablet, {wire::ClientFeatures{0, std::nullopt, std::nullopt}});
    EXPECT_EQ(server->clientFeatures(), settled);
}

TEST_F(StreamServerTest, RecoveryRequestsOfTheSessionReachTheSink) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto tablet = arrive("a", certificateA);
    // The tablet sent no features and openVideo was never called; a recovery request needs only
    // the session and is passed on as its reason.
    deliver(tablet, {wire::RecoveryRequest{9, wire::RecoveryReason::sequenceGap}});
    EXPECT_EQ(sink->recoveries, std::vector{wire::RecoveryReason::sequenceGap});
}

// A report passes if its first three numbers are those of the issued mode, its kind lies from 1 to
// 7 and that kind has not yet been seen for this attempt. What passes may also move the
// presentation on.
TEST_F(StreamServerTest, DecoderReportsPassOnlyForTheIssuedAttempt) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto tablet = arrive("a", certificateA, negotiatedFeatures());
    ASSERT_TRUE(server->openVideo(ticket(), modeFor(7, 2, 3)));

    struct Case {
        wire::DecoderReport report;
        bool passes;
        TabletPresentation after;
    };
    // The cases run on one session and build on each other, so their order counts. Kind 6 makes
    // the presentation unconfirmed and kind 1 confirms it afterwards; kinds 4 and 7, coming later,
    // pass but do not take the confirmation back.
    const std::vector<Case> cases{
        {{7, 2, 3, 0}, false, TabletPresentation::awaiting},
        {{7, 2, 3, 8}, false, TabletPresentation::awaiting},
        {{7, 2, 2, 1}, false, TabletPresentation::awaiting}, // an older attempt
        {{8, 2, 3, 1}, false, TabletPresentation::awaiting},
        {{7, 2, 3, 3}, true, TabletPresentation::awaiting},
        {{7, 2, 3, 6}, true, TabletPresentation::unconfirmed},
        {{7, 2, 3, 1}, true, TabletPresentation::confirmed},
        {{7, 2, 3, 4}, true, TabletPresentation::confirmed},
        {{7, 2, 3, 7}, true, TabletPresentation::confirmed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.report.kind) << " " << c.report.attempt);
        reports.clear();
        deliver(tablet, {c.report});
        EXPECT_EQ(reports.size(), c.passes ? 1u : 0u);
        EXPECT_EQ(server->clientFeatures().presentation, c.after);
    }

    // One report of each kind counts for an attempt: a flood of them cannot hold the host.
    reports.clear();
    // Kind 3 was used up in the table above, so none of the thousand passes. Kind 5 is new: its
    // first report passes and its repeat does not, which leaves one in all.
    deliver(tablet, std::vector<wire::Message>(1000, wire::DecoderReport{7, 2, 3, 3}));
    deliver(tablet, {wire::DecoderReport{7, 2, 3, 5}, wire::DecoderReport{7, 2, 3, 5}});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, 5);

    // The same attempt again keeps what the reports said; a new attempt waits again, and takes
    // each kind once more.
    ASSERT_TRUE(server->openVideo(ticket(), modeFor(7, 2, 3)));
    EXPECT_EQ(server->clientFeatures().presentation, TabletPresentation::confirmed);
    reports.clear();
    deliver(tablet, {wire::DecoderReport{7, 2, 3, 3}});
    EXPECT_THAT(reports, IsEmpty());
    // The third number goes from 3 to 4, which makes this a new attempt: the presentation starts
    // over and kind 3 passes once more, but again only once.
    ASSERT_TRUE(server->openVideo(ticket(), modeFor(7, 2, 4)));
    EXPECT_EQ(server->clientFeatures().presentation, TabletPresentation::awaiting);
    deliver(tablet, {wire::DecoderReport{7, 2, 4, 3}, wire::DecoderReport{7, 2, 4, 3}});
    EXPECT_EQ(reports.size(), 1u);

    // A terminal mode takes no reports.
    server->sendEffectiveMode(ticket(), modeFor(7, 2, 5, 1));
    reports.clear();
    // Kind 1 with matching numbers would confirm an ordinary attempt. For a terminal mode it is
    // dropped, and the presentation stays at awaiting.
    deliver(tablet, {wire::DecoderReport{7, 2, 5, 1}});
    EXPECT_THAT(reports, IsEmpty());
    EXPECT_EQ(server->clientFeatures().presentation, TabletPresentation::awaiting);
}

// The mode still goes out to a tablet that negotiated nothing, but it is not recorded as issued.
// Without an issued mode no report can match, so even one with the right numbers is dropped.
TEST_F(StreamServerTest, ALegacyTabletRecordsNoModeAndPassesNoReport) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto tablet = arrive("a", certificateA);
    ASSERT_TRUE(server->openVideo(ticket(), modeFor(7, 1, 1)));
    EXPECT_EQ(server->clientFeatures().issuedMode, std::nullopt);
    EXPECT_EQ(sentOf<wire::EffectiveMode>(*tablet).size(), 1u); // sent all the same
    deliver(tablet, {wire::DecoderReport{7, 1, 1, 1}});
    EXPECT_THAT(reports, IsEmpty());
}

// ---- Resets --------------------------------------------------------------------------------

TEST_F(StreamServerTest, ATransportLossResetsTheSessionButKeepsSerialAndFeatures) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto tablet = arrive("a", certificateA, negotiatedFeatures());
    ASSERT_TRUE(server->openVideo(ticket(), modeFor(7, 1, 1)));
    const auto features = server->clientFeatures();
    takeEvents();

    tablet->setState(ConnectionState::failed, NetworkError(ECONNRESET, "Connection reset"));
    runtime.runUntilIdle();
    EXPECT_THAT(takeEvents(), ElementsAre("dropped:transportLost"));
    EXPECT_FALSE(server->isClientConnected());
    EXPECT_FALSE(server->videoOpened());
    EXPECT_EQ(server->connectedDeviceName(), std::nullopt);
    EXPECT_EQ(server->connection(), nullptr);
    EXPECT_EQ(sink->attached(), nullptr);
    // The serial counts admissions, so losing a session leaves it alone; the next tablet to be
    // admitted gets 2.
    EXPECT_EQ(server->connectionSerial(), 1u);
    // The record is compared whole, including the issued mode. It outlives the session and is
    // replaced when the next tablet is admitted.
    EXPECT_EQ(server->clientFeatures(), features);
}

// dropClient() forgets the session but leaves its connection open, because the host may still have
// a session end to send over it. Whoever drops the client this way has to see to the closing.
TEST_F(StreamServerTest, DropClientForgetsWithoutCancellingAndKeepsWhatTheTabletUnderstood) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto tablet = arrive("a", certificateA, negotiatedFeatures());
    ASSERT_TRUE(server->openVideo(ticket(), modeFor(7, 1, 1)));
    takeEvents();

    server->dropClient();
    EXPECT_THAT(takeEvents(), ElementsAre("dropped:droppedByHost"));
    EXPECT_FALSE(tablet->isCancelled());
    EXPECT_EQ(server->connection(), nullptr);
    EXPECT_FALSE(server->isClientConnected());
    EXPECT_FALSE(server->videoOpened());
    EXPECT_EQ(sink->attached(), nullptr);
    EXPECT_EQ(server->connectionSerial(), 1u);
    // This must survive the drop: whether the tablet can make sense of a session end is still of
    // interest once the session is gone.
    EXPECT_TRUE(server->clientFeatures().understandsSessionEnd);

    // The forgotten connection ends and even delivers input afterwards. Neither may reach the
    // host, as the drop has already been reported and the connection is no longer the session's.
    tablet->cancel();
    deliver(tablet, {wire::InputEvent{1, 1, 1}});
    EXPECT_THAT(takeEvents(), IsEmpty());
    EXPECT_THAT(inputs, IsEmpty());
}

// A tablet whose connection ends must leave the reason in the log at info or above, whichever
// side ended it: closes made without a word were seen in long runs and could not be explained.
TEST_F(StreamServerTest, EveryEndOfTheTabletsConnectionIsLoggedWithItsCause) {
    using End = std::function<void(StreamServerTest&, const std::shared_ptr<MemoryConnection>&)>;
    // Each case ends the connection in its own way and names the log line that must result. The
    // tablet is passed in for the cases that act on the connection; the others go through the
    // server.
    struct Case {
        const char* name;
        End end;
        std::string line;
    };
    const std::vector<Case> cases{
        {"transport loss",
         [](StreamServerTest&, const std::shared_ptr<MemoryConnection>& tablet) {
             tablet->setState(ConnectionState::failed,
                              NetworkError(ECONNRESET, "Connection reset"));
         },
         "the tablet's connection ended: Connection reset"},
        {"replaced by a newer connection",
         [](StreamServerTest& t, const std::shared_ptr<MemoryConnection>&) {
             // The same tablet comes back over a new connection. That is a replacement like any
             // other, and the older connection is the one closed.
             t.arrive("a", certificateA);
         },
         "closing the tablet's connection: replaced by a newer connection"},
        {"stop",
         [](StreamServerTest& t, const std::shared_ptr<MemoryConnection>&) { t.server->stop(); },
         "closing the tablet's connection: the host stops serving"},
        {"closed by the host's own decision",
         [](StreamServerTest& t, const std::shared_ptr<MemoryConnection>&) {
             t.server->closeConnection("the encoder stopped");
         },
         "closing the tablet's connection: the encoder stopped"},
        {"admission dropped",
         [](StreamServerTest& t, const std::shared_ptr<MemoryConnection>&) {
             t.server->drop(t.ticket());
         },
         "closing the tablet's connection: the host dropped its admission"},
        {"session end",
         [](StreamServerTest& t, const std::shared_ptr<MemoryConnection>& tablet) {
             // The client is not dropped first here, and an empty completion is passed: the caller
             // need not want to know when the notice is out. goingToSleep shows up in the log as
             // reason 2.
             t.server->sendSessionEnd(wire::SessionEndReason::goingToSleep, wire::HostSide::left,
                                      tablet, {});
         },
         "ending the tablet's session (reason 2); its connection closes once that is sent"},
        {"undecodable frame",
         [](StreamServerTest&, const std::shared_ptr<MemoryConnection>& tablet) {
             tablet->deliver(Bytes{0x63, 0, 0, 0, 1, 0});
         },
         "clock-sync decode failed: Unknown message type tag: 0x63"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
        auto tablet = arrive("a", certificateA, negotiatedFeatures());
        // Clears the lines of the arrival, so that a match below can only come from the ending.
        log.clear();
        c.end(*this, tablet);
        runtime.advance(1s); // past the session end's grace
        // A connection lost in transport is in the failed state and need not have been cancelled
        // as well, so either will do as proof that it ended.
        EXPECT_TRUE(tablet->isCancelled() || tablet->state() == ConnectionState::failed);
        std::vector<std::string> logged;
        for (const platform::LogEntry& entry : log.entries()) {
            // Only the server's own category at info or above counts. A cause logged at a lower
            // level, or by another part alone, would fail the case.
            if (entry.category == "VideoStreamServer" && entry.level >= platform::LogLevel::info) {
                logged.push_back(entry.message);
            }
        }
        // An ending may leave further lines, such as that of the tablet arriving in the
        // replacement case, so the line has to be among them and not the only one.
        EXPECT_THAT(logged, ::testing::Contains(c.line));
    }
}

// Newcomers that go before they were admitted say why as well.
TEST_F(StreamServerTest, ClosedNewcomersAreLoggedWithTheirCause) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    connect(certificateB);
    connect(certificateC);
    logLines();
    // Both newcomers go for the same reason, so they share one line that gives their number.
    server->cancelListener();
    EXPECT_THAT(logLines(),
                ElementsAre("closing 2 waiting connection(s): the host stops listening"));
}

// ---- Loopback ------------------------------------------------------------------------------

TEST_F(StreamServerTest, TheProfileTellsALoopbackTablet) {
    using Kind = Endpoint::HostKind;
    const std::vector<std::pair<std::optional<Endpoint>, bool>> cases{
        {Endpoint{Kind::ipv4, "127.0.0.1", 5000}, true},
        {Endpoint{Kind::ipv6, "::ffff:127.0.0.1", 5000}, true},
        {Endpoint{Kind::ipv6, "::1", 5000}, true},
        {Endpoint{Kind::ipv4, "192.168.1.20", 5000}, false},
        {Endpoint{Kind::ipv6, "::ffff:192.168.1.20", 5000}, false},
        {Endpoint{Kind::name, "localhost", 5000}, false},
        {std::nullopt, false},
    };
    // One server serves all the cases. Each arrival replaces the one before and adds a profile,
    // which is why the newest is read from the back of the list.
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    for (const auto& [endpoint, loopback] : cases) {
        SCOPED_TRACE(endpoint ? endpoint->host : "none");
        auto tablet = connect(certificateA, std::nullopt, endpoint);
        deliver(tablet, {identity("a", "Tablet a", certificateA)});
        ASSERT_FALSE(profiles.empty());
        EXPECT_EQ(profiles.back().isLoopback, loopback);
    }
}

} // namespace
} // namespace orvane::testing
