// Identification, pinning, pairing and the blocked-device notices of the stream server.

#include "Orvane/link/BlockedNoticeLimiter.hpp"
#include "Platform/runtime/QtRuntime.hpp"
#include "tests/Orvane/link/StreamServerHarness.hpp"
#include "tests/support/QtTestSupport.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using platform::ConnectionState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Reason = ConnectionAuth::RejectReason;

// Certificates are dated against the wall time of the harness's runtime, not the machine's own
// clock, so an expiry lies on the intended side of "now" whatever day the tests run.
class ConnectionAuthTest : public StreamServerHarness {
protected:
    // A negative offset gives a moment already past: -1 h makes an expired certificate, +1 h one
    // that is still valid.
    std::chrono::system_clock::time_point wallIn(std::chrono::hours offset) {
        return runtime.wallTime() + offset;
    }
};

// The count is in units, not bytes: 200 times the three-byte accented "e" is 600 bytes. A count of
// zero gives an empty text.
std::string repeated(std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += unit;
    }
    return text;
}

// Each row starts a server that knows two tablets, "a" pinned to certificateA and "n" paired
// without a pin, and then sends a single identity that must not get in.
TEST_F(ConnectionAuthTest, RefusalsAreLoggedClosedAndNotified) {
    struct Case {
        const char* name;
        // The certificate the TLS handshake showed, nullopt for none. It is kept apart from the
        // one claimed inside `sent`, because the server has to compare the two.
        std::optional<Bytes> handshake;
        // Offset of the certificate's end date from now; nullopt leaves the connection without a
        // date, which is no reason for refusal by itself.
        std::optional<std::chrono::hours> validFor;
        wire::ClientIdentity sent;
        Reason reason;
    };
    // In the first four rows the handshake and the message disagree, or one of them is missing. In
    // "paired, another certificate" both agree on certificateB and only the pin of "a" differs. In
    // the last row everything matches and the date alone refuses.
    const std::vector<Case> cases{
        {"empty certificate section", certificateA, std::nullopt, identity("a", "Tab", Bytes{}),
         Reason::certMismatch},
        {"no certificate in the message", certificateA, std::nullopt,
         identity("a", "Tab", std::nullopt), Reason::certMismatch},
        {"none from the handshake", std::nullopt, std::nullopt, identity("a", "Tab", certificateA),
         Reason::certMismatch},
        {"unknown tablet naming another certificate", certificateA, std::nullopt,
         identity("x", "Tab", certificateB), Reason::certMismatch},
        {"paired without a pin", certificateA, std::nullopt, identity("n", "Tab", certificateA),
         Reason::noPinnedCredential},
        {"paired, another certificate", certificateB, std::nullopt,
         identity("a", "Tab", certificateB), Reason::certMismatch},
        {"paired, expired", certificateA, std::chrono::hours(-1),
         identity("a", "Tab", certificateA), Reason::expired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list belongs to the fixture and outlives the server of each row, so it is emptied by
        // hand.
        approvalRequests.clear();
        makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA),
                                 pairedDevice("n", "Tablet n", std::nullopt)}));
        // Takes out whatever the start reported, so that the exact match below sees only the
        // events of the refusal.
        takeEvents();
        std::optional<std::chrono::system_clock::time_point> notAfter;
        if (c.validFor) {
            notAfter = wallIn(*c.validFor);
        }
        auto connection = connect(c.handshake, notAfter);
        deliver(connection, {c.sent});
        EXPECT_TRUE(connection->isCancelled());
        // The log line and the notice carry the name the tablet sent, "Tab", not the "Tablet a"
        // stored with its pairing.
        EXPECT_THAT(
            logLines(),
            ElementsAre("refused Tab: " + std::string(ConnectionAuth::rejectReasonName(c.reason))));
        // Only a paired id is worth a notice; anyone can claim an unknown one.
        if (c.sent.deviceId == "x") {
            EXPECT_THAT(takeEvents(), IsEmpty());
        } else {
            EXPECT_THAT(takeEvents(), ElementsAre("blocked:Tab"));
        }
        // A failed check is final: it does not fall back to asking the user, not even for the
        // unknown id.
        EXPECT_THAT(approvalRequests, IsEmpty());
        EXPECT_FALSE(server->isClientConnected());
        // The serial counts admitted sessions, so a refused connection leaves it at zero.
        EXPECT_EQ(server->connectionSerial(), 0u);
    }
}

TEST_F(ConnectionAuthTest, APinnedCertificateIsAdmittedWhileValidOrWhenItsDateIsUnreadable) {
    // nullopt stands for a date that could not be read. The matching pin is then enough, whereas a
    // date known to be past would refuse the tablet.
    for (const auto notAfter : std::vector<std::optional<std::chrono::system_clock::time_point>>{
             std::nullopt, wallIn(1h)}) {
        makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
        auto connection = connect(certificateA, notAfter);
        deliver(connection, {identity("a", "Tablet a", certificateA)});
        EXPECT_TRUE(server->isClientConnected());
    }
}

TEST_F(ConnectionAuthTest, IdentitiesAreMeasuredInCharactersAsUsersSeeThem) {
    // "é" as e + combining accent: one character, two code points, three bytes.
    const std::string e = "e\xCC\x81";
    // Id, name, and whether they are accepted. The bounds are 200 characters for the id and 256
    // for the name, both inclusive, and neither may be empty. One character is limited too: "A"
    // with 30 accents (61 bytes) passes, with 31 (63 bytes) it fails. The four-byte characters
    // show that bytes are not what is counted: 256 of them are 1,024 bytes and still fit.
    const std::vector<std::tuple<std::string, std::string, bool>> cases{
        {repeated(e, 200), repeated(e, 256), true},
        {repeated(e, 201), "Tab", false},
        {"a", repeated(e, 257), false},
        {"", "Tab", false},
        {"a", "", false},
        // One character as the user sees it, but 65,535 bytes to lay out.
        {"a", "A" + repeated("\xCC\x81", 32'767), false},
        {"a", "A" + repeated("\xCC\x81", 30), true},
        {"a", "A" + repeated("\xCC\x81", 31), false},
        {"a", repeated("\xF0\x9D\x90\x80", 256), true},
        {repeated("\xF0\x9D\x90\x80", 200), "Tab", true},
    };
    for (const auto& [id, name, valid] : cases) {
        // Byte sizes identify the row in a failure message, as printing a 65,535-byte name would
        // bury it.
        SCOPED_TRACE(::testing::Message() << id.size() << " " << name.size());
        // The tablet is unknown and would be approved, so only the form of its identity can keep
        // it out.
        decision = PairingDecision::allow;
        makeAndStart();
        takeEvents();
        // Discards lines left by the row before, such as the "client connected" of a valid one,
        // which would break the exact match below.
        logLines();
        auto connection = connect(certificateA);
        deliver(connection, {identity(id, name, certificateA)});
        EXPECT_EQ(server->isClientConnected(), valid);
        EXPECT_EQ(connection->isCancelled(), !valid);
        if (!valid) {
            EXPECT_THAT(logLines(), ElementsAre("rejected malformed client identity"));
            EXPECT_THAT(takeEvents(), IsEmpty()); // no notice, no approval
            EXPECT_THAT(server->blockedNoticeLimiter().lastNoticeAt, IsEmpty());
        }
    }
}

TEST_F(ConnectionAuthTest, AnApprovedTabletIsPairedSavedAndAdmitted) {
    // A namesake with another id and certificate. It sets hasPairedNamesake in the request, but a
    // plain allow keeps it.
    makeAndStart(pairedWith({pairedDevice("old", "Tab", certificateC, 50)}));
    decision = PairingDecision::allow;
    auto connection = connect(certificateA);
    // The clock request arrives together with the identity, before the user has decided, so it has
    // to be held until there is a session to answer it.
    deliver(connection, {identity("new", "Tab", certificateA), wire::ClockSyncRequest{1}});

    ASSERT_EQ(approvalRequests.size(), 1u);
    EXPECT_EQ(approvalRequests[0],
              (PairingRequest{identity("new", "Tab", certificateA), /*hasPairedNamesake=*/true}));
    // The expected record: the id and name as sent, the moment of pairing taken from the runtime's
    // wall time, and the presented certificate as the pin for later connections.
    const TrustedDevice paired{"new", "Tab", ReferenceDateClock::fromSystem(runtime.wallTime()),
                               certificateA};
    EXPECT_EQ(server->trustedStore().device("new"), paired);
    ASSERT_EQ(saves.size(), 1u);
    // A save hands over the whole device list and not just the new record, hence two entries with
    // "old" among them.
    EXPECT_EQ(saves[0], server->trustedStore().allDevices());
    EXPECT_EQ(saves[0].size(), 2u);
    // The question comes before anything about the session. The drop is reported ahead of the
    // profile although no session was there to replace.
    EXPECT_THAT(takeEvents(), ElementsAre("approval:Tab", "dropped:replaced", "profile:new"));
    // What followed the identity in the same chunk is handled by the new session.
    EXPECT_EQ(sentOf<wire::ClockSyncResponse>(*connection).size(), 1u);

    // Its next connection is admitted by its pin, without asking.
    auto again = connect(certificateA);
    deliver(again, {identity("new", "Tab", certificateA)});
    EXPECT_EQ(approvalRequests.size(), 1u);
    // A later connection of the same tablet takes over as the current one.
    EXPECT_EQ(server->connection(), again);
}

TEST_F(ConnectionAuthTest, ADeniedOrUnaskedTabletIsClosedAndNotStored) {
    for (const bool installed : {true, false}) {
        makeAndStart();
        if (!installed) {
            // With no handler nobody can be asked, and that counts as a denial: same log line,
            // same closing, nothing stored.
            server->onApprovalRequest = nullptr;
        }
        decision = PairingDecision::deny;
        takeEvents();
        auto connection = connect(certificateA);
        deliver(connection, {identity("x", "Stranger", certificateA)});
        EXPECT_TRUE(connection->isCancelled());
        EXPECT_THAT(logLines(), ElementsAre("device denied: Stranger"));
        EXPECT_EQ(server->trustedStore().device("x"), std::nullopt);
        EXPECT_THAT(saves, IsEmpty());
        // Lets queued work finish, so that a notice raised late would still be seen by the loop
        // below.
        runtime.runUntilIdle();
        // Written as a loop because the number of events differs: one request with the handler
        // installed, none without it. Any other event, such as a blocked notice, fails.
        for (const std::string& event : takeEvents()) {
            EXPECT_EQ(event, "approval:Stranger");
        }
        EXPECT_THAT(server->blockedNoticeLimiter().lastNoticeAt, IsEmpty());
    }
}

// Stands in for the stored per-tablet choices. Loading gives an empty object and the other two
// steps report success, so a replacement runs through while the ids it names are kept for the
// test.
class RecordingChoices final : public TabletChoicesForgetting {
public:
    nlohmann::json loadRoot() const override { return nlohmann::json::object(); }
    bool forgetTablets(nlohmann::json&, const std::vector<std::string>& ids) const override {
        forgotten.insert(forgotten.end(), ids.begin(), ids.end());
        return true;
    }
    bool persist(const nlohmann::json&) const override { return true; }
    // Mutable because forgetTablets is const in the interface, yet has to record its ids.
    mutable std::vector<std::string> forgotten;
};

TEST_F(ConnectionAuthTest, ReplacingNamesakesRemovesThemAndTheirChoices) {
    auto choices = std::make_shared<RecordingChoices>();
    // "other" shares certificateC with "two" but not the name, so the test also shows that
    // replacing goes by name and not by certificate.
    makeAndStart(pairedWith({pairedDevice("one", "Tab", certificateB, 10),
                             pairedDevice("two", "Tab", certificateC, 20),
                             pairedDevice("other", "Other", certificateC, 30)},
                            true, choices));
    decision = PairingDecision::allowReplacingNamesakes;
    auto connection = connect(certificateA);
    deliver(connection, {identity("three", "Tab", certificateA)});
    EXPECT_TRUE(approvalRequests.at(0).hasPairedNamesake);
    EXPECT_THAT(logLines(),
                ElementsAre("replacing 2 earlier pairing(s) of Tab", "client connected: Tab"));
    EXPECT_THAT(choices->forgotten, ::testing::UnorderedElementsAre("one", "two"));
    std::vector<std::string> ids;
    // The first save already holds the result of both steps, the two namesakes gone and "three"
    // added. No list with only the removal done is written before it.
    for (const auto& device : saves.at(0)) {
        ids.push_back(device.id);
    }
    EXPECT_THAT(ids, ElementsAre("other", "three"));
    EXPECT_TRUE(server->isClientConnected());
}

TEST_F(ConnectionAuthTest, AnExpiredCertificateIsPairedButRefusedNextTime) {
    makeAndStart();
    decision = PairingDecision::allow;
    // The user's approval admits the tablet although its certificate ended a day ago; the date is
    // not checked on this path.
    auto first = connect(certificateA, wallIn(-24h));
    deliver(first, {identity("x", "Old Tab", certificateA)});
    EXPECT_TRUE(server->isClientConnected());

    // The same tablet is now paired and so takes the pinned path, where the date does count.
    auto second = connect(certificateA, wallIn(-24h));
    deliver(second, {identity("x", "Old Tab", certificateA)});
    EXPECT_TRUE(second->isCancelled());
    EXPECT_EQ(logLines().back(), "refused Old Tab: expired");
    EXPECT_EQ(server->connection(), first); // the session it had goes on
}

TEST_F(ConnectionAuthTest, ASecondIdentityOfTheSessionChangesNothing) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto tablet = arrive("a", certificateA);
    takeEvents();
    // Neither the unknown id nor the foreign certificate is acted on: a session keeps the identity
    // it was admitted with, and nobody is asked or notified.
    deliver(tablet, {identity("zzz", "Other", certificateB)});
    EXPECT_FALSE(tablet->isCancelled());
    EXPECT_THAT(takeEvents(), IsEmpty());
    EXPECT_EQ(server->connectedDeviceName(), "Tablet a");
}

TEST_F(ConnectionAuthTest, NoticesAreLimitedPerDeviceForTenSeconds) {
    makeAndStart(pairedWith(
        {pairedDevice("a", "Tab A", certificateA), pairedDevice("b", "Tab B", certificateB)}));
    takeEvents();
    // certificateC is in both the handshake and the message but matches neither pin, so each call
    // is a refusal of a paired id, the kind that earns a notice.
    const auto refuseOnce = [this](const std::string& id, const std::string& name) {
        auto connection = connect(certificateC);
        deliver(connection, {identity(id, name, certificateC)});
    };
    // Refusals fall at 0, 999, ... 8,991 ms, and the last advance leaves the clock at 9,990 ms.
    // All ten lie within the window of the first, so one notice comes out.
    for (int i = 0; i < 10; ++i) {
        refuseOnce("a", "Tab A");
        runtime.advance(999ms);
    }
    EXPECT_THAT(takeEvents(), ElementsAre("blocked:Tab A"));
    // Another device has a window of its own and is not silenced by that of "a".
    refuseOnce("b", "Tab B");
    EXPECT_THAT(takeEvents(), ElementsAre("blocked:Tab B"));
    // 9,990 + 10 = 10,000 ms. The window ends at exactly ten seconds, and the nine suppressed
    // refusals have not prolonged it.
    runtime.advance(10ms); // ten seconds since the first notice of "a"
    refuseOnce("a", "Tab A");
    EXPECT_THAT(takeEvents(), ElementsAre("blocked:Tab A"));
}

TEST(BlockedNoticeLimiter, AgesItsEntriesOnTheGivenClockAndKeysByCanonicalId) {
    using platform::ClockTime;
    BlockedNoticeLimiter limiter;
    // The limiter reads no clock itself; the caller passes the time, so any starting value will
    // do.
    const ClockTime start = 100s;
    EXPECT_TRUE(limiter.shouldNotify("\xC3\x89lodie", start));        // precomposed É
    EXPECT_FALSE(limiter.shouldNotify("E\xCC\x81lodie", start + 1s)); // decomposed
    EXPECT_TRUE(limiter.shouldNotify("other", start + 5s));
    EXPECT_FALSE(limiter.shouldNotify("\xC3\x89lodie", start + 9999ms));
    // This notice renews the entry, which now dates from start + 10 s.
    EXPECT_TRUE(limiter.shouldNotify("\xC3\x89lodie", start + 10s));
    // Every entry at least a window old is dropped, whichever key is asked about.
    EXPECT_TRUE(limiter.shouldNotify("third", start + 15s));
    // At start + 15 s "other", noted at 5 s, is ten seconds old and goes. The "Élodie" entry,
    // renewed at 10 s, is five seconds old and stays beside "third". Both spellings of É share
    // that one entry.
    EXPECT_EQ(limiter.lastNoticeAt.size(), 2u);
    EXPECT_FALSE(limiter.lastNoticeAt.contains("other"));
}

// ---- The approval dialog is modal: the main queue runs while it is open ----------------------

TEST(ConnectionAuthModalDialog, ATabletAdmittedWhileTheDialogIsOpenIsReplacedByTheApprovedOne) {
    // This test needs a real Qt event loop, because the approval handler below waits inside itself
    // while the main queue goes on delivering.
    testsupport::testApplication();
    platform::QtRuntime runtime;
    auto sink = std::make_shared<RecordingSink>();
    auto listener = platform::MemoryListener::make(runtime);
    VideoStreamServer::Collaborators collaborators;
    collaborators.makeListener = [&](std::uint16_t, const platform::TlsIdentity&) {
        return listener;
    };
    // The listener made above ignores the identity it is given, so no real key or certificate is
    // needed here.
    collaborators.hostIdentity = [] {
        return std::optional(platform::TlsIdentity{Bytes{1}, Bytes{2}});
    };
    collaborators.packetSink = sink;
    // Only "b" is paired, so "x" has to go through the approval handler.
    collaborators.trustedStore = TrustedDeviceStore({pairedDevice("b", "Tab B", certificateB)});
    auto server = VideoStreamServer::make(runtime, std::move(collaborators));
    std::vector<std::string> events;
    server->onClientProfile = [&](const ClientProfile& profile) {
        events.push_back("profile:" + profile.deviceId);
    };
    server->onClientDropped = [&](ClientDropCause) { events.push_back("dropped"); };
    server->start();

    // Takes a connection to the point where it can receive. Each wait lets the server react before
    // the next step: it starts the connection, sends one message once it is ready, and arms a
    // receive. Delivering earlier would not test the ordinary path.
    const auto connectWith = [&](const Bytes& certificate) {
        auto connection = MemoryConnection::make(runtime);
        listener->accept(connection);
        EXPECT_TRUE(testsupport::runUntil([&] { return connection->isStarted(); }));
        // Set before the ready state, as a handshake would have it, so the certificate is there
        // when the identity is checked.
        connection->setPeerCertificate(platform::PeerCertificate{certificate, std::nullopt});
        connection->setState(ConnectionState::ready);
        EXPECT_TRUE(testsupport::runUntil([&] { return connection->sendCount() == 1; }));
        connection->completeAllSends();
        EXPECT_TRUE(testsupport::runUntil([&] { return connection->armedReceiveCount() == 1; }));
        return connection;
    };

    auto unknown = connectWith(certificateA);
    std::shared_ptr<MemoryConnection> paired;
    const Bytes sync = frame(wire::ClockSyncRequest{77});
    server->onApprovalRequest = [&](const PairingRequest&) {
        // While the user reads the dialog, the paired tablet connects and identifies, leaving
        // half a frame in its buffer.
        paired = connectWith(certificateB);
        Bytes chunk = frame(identity("b", "Tab B", certificateB));
        // Four bytes of a frame whose rest never comes. Were they put in front of the newcomer's
        // own leftover bytes, its clock request could not be read.
        chunk.insert(chunk.end(), sync.begin(), sync.begin() + 4);
        paired->deliver(chunk);
        // The answer is given only once the paired tablet has its session, so the approval returns
        // to a server whose state has changed since the question.
        EXPECT_TRUE(testsupport::runUntil([&] { return server->isClientConnected(); }));
        return PairingDecision::allow;
    };
    Bytes chunk = frame(identity("x", "Tab X", certificateA));
    const Bytes unknownSync = frame(wire::ClockSyncRequest{1});
    chunk.insert(chunk.end(), unknownSync.begin(), unknownSync.end());
    unknown->deliver(chunk);
    ASSERT_TRUE(
        testsupport::runUntil([&] { return server->trustedStore().device("x").has_value(); }));
    QCoreApplication::processEvents();

    // The approved newcomer waited beside the other one; admitted, it replaces the session that
    // began meanwhile, and the rest of its own chunk is handled.
    ASSERT_TRUE(testsupport::runUntil(
        [&] { return sentOf<wire::ClockSyncResponse>(*unknown).size() == 1u; }));
    EXPECT_EQ(server->connection(), unknown);
    // Two admissions: the paired tablet during the dialog, then the approved one.
    EXPECT_EQ(server->connectionSerial(), 2u);
    EXPECT_THAT(events, ElementsAre("dropped", "profile:b", "dropped", "profile:x"));
    EXPECT_TRUE(paired->isCancelled());
    EXPECT_FALSE(unknown->isCancelled());
    // The queue is run once more after the server is gone, while the runtime, listener and event
    // list that callbacks refer to still exist.
    server->stop();
    server.reset();
    QCoreApplication::processEvents();
}

} // namespace
} // namespace orvane::testing
