/*
 * Drives the end of a tablet session over an in-memory link: which stop reasons produce a closing
 * message, and in what order the listener, the client and the connection go away. The choice of
 * message is first checked as a plain function, then through a running server. The fixture's event
 * list mixes the server's reports with the text pushed by the completion, and takeEvents empties
 * it, so each check sees just what happened since the last call.
 */
#include "Orvane/host/TabletSessionEnd.hpp"

#include "tests/Orvane/link/StreamServerHarness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::certificateA;
using ::testing::ElementsAre;
using testing::pairedDevice;
using testing::pairedWith;
using transport::HostSide;
using transport::SessionEnd;
using transport::SessionEndReason;

TEST(SessionEndFor, GivesEachReasonItsMessageOnlyToATabletThatUnderstandsIt) {
    struct Case {
        StreamStopReason reason;
        bool understandsSessionEnd;
        bool understandsGoingToSleep;
        std::optional<SessionEnd> end;
    };
    // The side passed in below is left for each case, yet a stop by the user expects unknown; the
    // sleep message is the one that carries the side.
    const SessionEnd stopped{SessionEndReason::sharingStopped, HostSide::unknown};
    const SessionEnd asleep{SessionEndReason::goingToSleep, HostSide::left};
    const std::vector<Case> cases = {
        {StreamStopReason::user, true, false, stopped},
        {StreamStopReason::user, false, true, std::nullopt},
        {StreamStopReason::sleep, true, true, asleep},
        // Knows sharingStopped but not goingToSleep: told nothing before sleep.
        {StreamStopReason::sleep, true, false, std::nullopt},
        {StreamStopReason::restartRequired, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        ClientFeatureNegotiation features;
        features.understandsSessionEnd = c.understandsSessionEnd;
        features.understandsGoingToSleep = c.understandsGoingToSleep;
        // The reason's number and both flags are streamed so that a failure inside the loop names
        // its case.
        EXPECT_EQ(sessionEndFor(c.reason, features, HostSide::left), c.end)
            << static_cast<int>(c.reason) << c.understandsSessionEnd << c.understandsGoingToSleep;
    }
}

class TabletSessionEndTest : public testing::StreamServerHarness {
protected:
    // The server has to be running and paired with this certificate before the tablet arrives. The
    // tablet announces the session end feature alone, not going to sleep, and the events of its
    // arrival are dropped so that tests start with an empty list.
    TabletSessionEndTest() {
        makeAndStart(pairedWith({pairedDevice("tab", "Tab", certificateA)}));
        tablet = arrive(
            "tab", certificateA,
            testing::negotiatedFeatures(transport::WireFormat::featureUnderstandsSessionEnd));
        takeEvents();
    }

    // The completion notes whether the link was already cancelled when it ran, so a single event
    // text proves the order of the two.
    void end() {
        endTabletSession(*server, {SessionEndReason::sharingStopped, HostSide::unknown}, [this] {
            events.push_back(tablet->isCancelled() ? "completion after cancel" : "completion");
        });
    }

    std::shared_ptr<platform::MemoryConnection> tablet;
};

TEST_F(TabletSessionEndTest, TheListenerGoesTheClientIsDroppedThenTheTabletIsTold) {
    // Taken after the connection has been set up, so that one more send later can only be the
    // closing message.
    const auto sendsBefore = tablet->sendCount();
    ASSERT_NE(advertiser->current(), std::nullopt);
    end();
    EXPECT_EQ(server->listener(), nullptr);
    EXPECT_EQ(advertiser->current(), std::nullopt);
    EXPECT_FALSE(server->isClientConnected());
    // The drop was reported before the message went out, and nothing closed the link yet.
    EXPECT_THAT(takeEvents(), ElementsAre("dropped:droppedByHost"));
    ASSERT_EQ(tablet->sendCount(), sendsBefore + 1);
    EXPECT_EQ(std::get<SessionEnd>(testing::sentMessages(*tablet).back()),
              (SessionEnd{SessionEndReason::sharingStopped, HostSide::unknown}));
    // The send is still unfinished, so the link must stay open; closing it now could lose the
    // message.
    EXPECT_FALSE(tablet->isCancelled());

    // 100ms is inside the grace of 300ms, so the close comes from the finished send. The extra
    // second runs past the grace and shows that the completion does not run twice.
    runtime.advance(100ms);
    tablet->completeAllSends();
    runtime.runUntilIdle();
    EXPECT_THAT(takeEvents(), ElementsAre("completion after cancel"));
    runtime.advance(1s);
    EXPECT_THAT(takeEvents(), ::testing::IsEmpty());
}

TEST_F(TabletSessionEndTest, ATabletThatStopsReadingIsCutOffAfterTheGrace) {
    end();
    takeEvents();
    // No send is completed here, so the grace alone closes the link. The two steps pin its length:
    // open at 299ms, cancelled at 300ms.
    runtime.advance(299ms);
    EXPECT_FALSE(tablet->isCancelled());
    runtime.advance(1ms);
    EXPECT_THAT(takeEvents(), ElementsAre("completion after cancel"));
}

TEST_F(TabletSessionEndTest, AFailedSendIsLoggedAndStillCloses) {
    end();
    takeEvents();
    // Discards the lines logged so far, so the exact match below sees the failure alone.
    logLines();
    // The failure ends the wait without the test advancing the clock, and the completion still
    // runs. Only the error's text reaches the log line, not its number 32.
    tablet->failNextSend(platform::NetworkError(32, "Broken pipe"));
    runtime.runUntilIdle();
    EXPECT_THAT(takeEvents(), ElementsAre("completion after cancel"));
    EXPECT_THAT(logLines(), ElementsAre("session end notice failed: Broken pipe"));
}

TEST_F(TabletSessionEndTest, AStopTellsOnlyATabletThatUnderstandsItsReason) {
    struct Case {
        StreamStopReason reason;
        std::uint32_t flags;
        std::optional<SessionEnd> told;
    };
    const auto sessionEnd = transport::WireFormat::featureUnderstandsSessionEnd;
    const auto goingToSleep = transport::WireFormat::featureUnderstandsGoingToSleep;
    const std::vector<Case> cases = {
        {StreamStopReason::user, sessionEnd,
         SessionEnd{SessionEndReason::sharingStopped, HostSide::unknown}},
        {StreamStopReason::sleep, sessionEnd | goingToSleep,
         SessionEnd{SessionEndReason::goingToSleep, HostSide::bottom}},
        {StreamStopReason::sleep, sessionEnd, std::nullopt},
        {StreamStopReason::restartRequired, sessionEnd | goingToSleep, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each pass takes the listener down, so the server is started again before the next tablet
        // can arrive.
        server->start();
        runtime.runUntilIdle();
        auto connection = arrive("tab", certificateA, testing::negotiatedFeatures(c.flags));
        takeEvents();
        const auto sendsBefore = connection->sendCount();

        endTabletSessionForStop(*server, c.reason, HostSide::bottom);
        EXPECT_EQ(server->listener(), nullptr);
        EXPECT_THAT(takeEvents(), ElementsAre("dropped:droppedByHost"));
        // A tablet that was told keeps its link until the grace runs out, as its send is never
        // completed here. One that was not told has nothing to wait for and is cancelled at once,
        // with no time advanced.
        if (c.told) {
            ASSERT_EQ(connection->sendCount(), sendsBefore + 1);
            EXPECT_EQ(std::get<SessionEnd>(testing::sentMessages(*connection).back()), *c.told);
            EXPECT_FALSE(connection->isCancelled());
            runtime.advance(300ms);
        } else {
            EXPECT_EQ(connection->sendCount(), sendsBefore);
        }
        EXPECT_TRUE(connection->isCancelled());
    }
}

TEST_F(TabletSessionEndTest, AStopWithoutATabletStopsTheServer) {
    // With the client dropped and its link cancelled, nobody is left to tell; the listener and the
    // advertisement must go all the same.
    server->dropClient();
    tablet->cancel();
    takeEvents();
    endTabletSessionForStop(*server, StreamStopReason::sleep, HostSide::left);
    EXPECT_EQ(server->listener(), nullptr);
    EXPECT_EQ(advertiser->current(), std::nullopt);
}

} // namespace
} // namespace orvane
