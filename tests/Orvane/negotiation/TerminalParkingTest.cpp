/*
 * Tests TerminalParking against a fake display and a virtual clock, so multi-second waits run
 * without real delay. Parking removes the display, and a restore creates one, waits for it to
 * settle, begins a session with its id and then reports the id to the follow callback. The fixture
 * records what those callbacks receive. The cases cover a plain restore, two callers sharing one
 * restore, stops at different stages, and failures that leave the display parked for another try.
 * Most outcomes depend on how far the virtual clock has been advanced when a stop or check
 * happens.
 */
#include "Orvane/negotiation/TerminalParking.hpp"

#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::CancellationToken;
using platform::Clock;
using platform::VirtualRuntime;

// A display that takes `settleTime` of virtual time to settle, with scriptable failures.
class FakeDisplay final : public ParkableDisplay {
public:
    explicit FakeDisplay(platform::Runtime& runtime)
        : runtime_(runtime) {}

    std::optional<std::uint32_t> currentDisplayID() const override { return id_; }
    void create() override {
        // Counted before the failure check, so refused attempts show up in `creates` too.
        ++creates;
        if (failCreate) {
            throw std::runtime_error("Couldn’t create the virtual display: refused");
        }
        // Creating twice keeps the same id. A new one is handed out only after remove(), so the
        // first display is 7 and the one made after a park is 8.
        if (!id_) {
            id_ = nextId_++;
        }
    }
    QCoro::Task<std::uint32_t> waitUntilSettled(platform::CancellationToken token) override {
        co_await runtime_.sleep(settleTime, Clock::continuous, token);
        // Checked after the sleep, so a scripted failure surfaces only once `settleTime` has
        // passed. The id is tested as well because the display may have been removed during the
        // wait.
        if (failSettle || !id_) {
            throw std::runtime_error("the display did not settle");
        }
        co_return *id_;
    }
    void remove() override {
        // Counts calls, including those made when no display exists.
        ++removes;
        id_.reset();
    }
    void moveWindowsToMainScreen() override {}

    int creates = 0;
    int removes = 0;
    bool failCreate = false;
    bool failSettle = false;
    platform::Duration settleTime = 2s;

private:
    platform::Runtime& runtime_;
    std::optional<std::uint32_t> id_;
    std::uint32_t nextId_ = 7;
};

class TerminalParkingTest : public ::testing::Test {
protected:
    // Declaration order matters: `display` takes a reference to `runtime`, and `parking` is built
    // from both, so they must come first.
    VirtualRuntime runtime;
    FakeDisplay display{runtime};
    std::vector<std::optional<std::uint32_t>> followed;
    std::vector<std::uint32_t> sessions;
    bool failSession = false;
    platform::LogCapture logs;
    TerminalParking parking{
        runtime, display, [this](std::optional<std::uint32_t> id) { followed.push_back(id); },
        [this](std::uint32_t id) -> QCoro::Task<void> { return beginSession(id); }};

    // Stands in for session setup: it takes one second, then either throws or records the id. The
    // sleep is given no cancellation token, unlike the settle wait.
    QCoro::Task<void> beginSession(std::uint32_t id) {
        co_await runtime.sleep(1s, Clock::media);
        if (failSession) {
            throw std::runtime_error("no Mac encoder accepts the setup");
        }
        sessions.push_back(id);
    }

    // Starts a restore in a task of its own; its result lands in `result`.
    void restore(std::optional<bool>& result) {
        runtime.startTask([this, &result](CancellationToken) -> QCoro::Task<void> {
            result = co_await parking.restore();
        });
    }

    // Leaves the fixture parked, with `followed` emptied of the park's own nullopt so that later
    // checks see only what the restore reports.
    void parkDisplayThatExists() {
        display.create();
        parking.park();
        followed.clear();
    }
};

TEST_F(TerminalParkingTest, RestoreOfANeverParkedDisplayIsTrueAndMakesNothing) {
    std::optional<bool> result;
    restore(result);
    runtime.runUntilIdle();
    EXPECT_EQ(result, true);
    EXPECT_EQ(display.creates, 0);
    EXPECT_TRUE(followed.empty());
}

TEST_F(TerminalParkingTest, ParkDropsTheDisplayAndRestoreBringsItBackWithASession) {
    display.create();
    parking.park();
    EXPECT_TRUE(parking.isParked());
    EXPECT_EQ(display.currentDisplayID(), std::nullopt);
    EXPECT_EQ(followed, (std::vector<std::optional<std::uint32_t>>{std::nullopt}));

    std::optional<bool> first;
    std::optional<bool> second;
    restore(first);
    runtime.advance(500ms);
    EXPECT_TRUE(parking.isRestoring());
    restore(second); // joins the running restore
    runtime.advance(10s);
    EXPECT_EQ(first, true);
    EXPECT_EQ(second, true);
    EXPECT_EQ(display.creates, 2); // the one made above, then one restore
    // One entry for two callers shows that the second restore started no session of its own. The
    // id is 8 because 7 went with the parked display.
    EXPECT_EQ(sessions, (std::vector<std::uint32_t>{8}));
    EXPECT_EQ(followed, (std::vector<std::optional<std::uint32_t>>{std::nullopt, 8}));
    EXPECT_FALSE(parking.isParked());
    EXPECT_FALSE(parking.isRestoring());
    EXPECT_TRUE(logs.messages("TerminalParking").empty());
}

TEST_F(TerminalParkingTest, AStopWhileTheDisplaySettlesAbandonsTheRestoreQuietly) {
    parkDisplayThatExists();
    std::optional<bool> result;
    restore(result);
    runtime.advance(1s); // settling
    parking.cancel();
    // The stop cuts the settle wait short.
    runtime.runUntilIdle();
    EXPECT_EQ(result, false);
    EXPECT_FALSE(parking.isRestoring());
    EXPECT_TRUE(sessions.empty());
    EXPECT_TRUE(followed.empty());
    EXPECT_EQ(display.removes, 1); // only the park's: the stop drops the display itself
    EXPECT_FALSE(parking.isParked());
    EXPECT_TRUE(logs.messages("TerminalParking").empty());
    EXPECT_TRUE(runtime.failures().empty());

    // Nothing parked any more: the next restore has nothing to do.
    std::optional<bool> next;
    restore(next);
    runtime.runUntilIdle();
    EXPECT_EQ(next, true);
    // One from the setup and one from the abandoned restore, so this last restore created nothing.
    EXPECT_EQ(display.creates, 2);
}

TEST_F(TerminalParkingTest, AStopWhileTheSessionBeginsAbandonsWithoutFollowing) {
    parkDisplayThatExists();
    std::optional<bool> result;
    restore(result);
    // Settling ends at 2 s and the session would finish at 3 s, so 2.5 s falls inside the session
    // step.
    runtime.advance(2500ms); // settled, session beginning
    parking.cancel();
    runtime.advance(10s);
    EXPECT_EQ(result, false);
    EXPECT_TRUE(followed.empty());
    EXPECT_FALSE(parking.isParked());
}

TEST_F(TerminalParkingTest, AStopBeforeTheRestoreTaskRunsMakesNoDisplay) {
    parkDisplayThatExists();
    std::optional<bool> result;
    runtime.startTask([&](CancellationToken) -> QCoro::Task<void> {
        // The task is held without being awaited so that cancel() comes first. The count of 1
        // below is the setup's display, which means calling restore() must not create one by
        // itself.
        auto restoring = parking.restore();
        parking.cancel();
        result = co_await std::move(restoring);
    });
    runtime.advance(10s);
    EXPECT_EQ(result, false);
    EXPECT_EQ(display.creates, 1);
    EXPECT_TRUE(sessions.empty());
}

TEST_F(TerminalParkingTest, AFailedRestoreIsLoggedDropsTheDisplayAndParksAgain) {
    // Each case turns on one failure. `line` is the whole expected log message: a fixed prefix
    // followed by the text of the exception thrown by the fake or by beginSession(), so the two
    // must be changed together.
    struct Case {
        const char* name;
        bool failCreate;
        bool failSettle;
        bool failSession;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"session", false, false, true,
         "could not restore the display after a terminal result: no Mac encoder accepts the "
         "setup"},
        {"create", true, false, false,
         "could not restore the display after a terminal result: Couldn’t create the virtual "
         "display: refused"},
        {"settle", false, true, false,
         "could not restore the display after a terminal result: the display did not settle"},
    };
    // The cases share one fixture, and the successful retry at the end of each round leaves a
    // display in place. The first round uses ids 7, 8 and 9; the second keeps 9 until it parks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        followed.clear();
        parkDisplayThatExists();
        // Set only after the setup above, whose own create() would otherwise throw.
        display.failCreate = c.failCreate;
        display.failSettle = c.failSettle;
        failSession = c.failSession;
        // Taken after the park, so the later comparison counts only the removal done by the failed
        // restore. That removal is expected even when create() threw and there was no display.
        const int removes = display.removes;
        std::optional<bool> result;
        restore(result);
        runtime.advance(10s);
        EXPECT_EQ(result, false);
        EXPECT_EQ(logs.messages("TerminalParking"), std::vector<std::string>{c.line});
        EXPECT_EQ(logs.entries().back().level, platform::LogLevel::error);
        // A failure reports nullopt to the follower, whereas a stopped restore reports nothing.
        EXPECT_EQ(followed, (std::vector<std::optional<std::uint32_t>>{std::nullopt}));
        EXPECT_EQ(display.removes, removes + 1);
        EXPECT_EQ(display.currentDisplayID(), std::nullopt);
        EXPECT_TRUE(parking.isParked());

        // The next restore tries again.
        display.failCreate = false;
        display.failSettle = false;
        failSession = false;
        std::optional<bool> retry;
        restore(retry);
        runtime.advance(10s);
        EXPECT_EQ(retry, true);
        EXPECT_FALSE(parking.isParked());
    }
}

} // namespace
} // namespace orvane
