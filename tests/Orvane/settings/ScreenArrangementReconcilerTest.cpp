// The screen arrangement runner behind the stream mode reconciler, as the display-settings window
// reaches it: each move and undo is one of the reconciler's serialized operations.

#include "Orvane/display/DisplayConfigurator.hpp"
#include "Orvane/negotiation/StreamModeReconciler.hpp"
#include "Orvane/settings/ScreenArrangementRunner.hpp"
#include "Orvane/settings/TabletDisplayChoicesStore.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "tests/Orvane/display/TaskSupport.hpp"
#include "tests/Orvane/negotiation/ReconcilerFakes.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Clock;
using platform::SimulatedDisplayServer;
using Case = ArrangementResult::Case;

class NoInput final : public InputPausing {
public:
    void pause() override {}
    void resume() override {}
};

platform::SimulatedDisplaySpec screen(std::string uuid, std::int64_t w, std::int64_t h,
                                      std::int32_t x, bool main = false) {
    platform::SimulatedDisplaySpec spec;
    spec.uuid = std::move(uuid);
    spec.modes = {{w, h, w, h, 60, true, false}};
    spec.currentMode = 0;
    spec.x = x;
    spec.main = main;
    return spec;
}

const std::string keyE = "9A1C5E3B-7F42-4D8E-A6B1-2C3D4E5F6071";

class ScreenArrangementReconcilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvane-arrangement-chain-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
        reconciler = StreamModeReconciler::make(
            runtime, {.encoder = encoder,
                      .video = link,
                      .dropClient = [](std::string_view) {},
                      .sink = nullptr,
                      .displaySize =
                          [](std::uint32_t) {
                              return std::optional{PixelSize{1280, 800}};
                          },
                      .tuning = [](TuningProfile) { return StreamTuning{}; },
                      .screenArrangement = &runner});
        // A session on the tablet's display, without a tablet connected.
        const auto r = reconciler;
        std::function<QCoro::Task<void>()> start = [r, display = tablet] {
            return r->startSession(display, VideoCodec::hevc);
        };
        runtime.startTask([r, start](platform::CancellationToken) -> QCoro::Task<void> {
            co_await r->serializedFallible(start);
        });
        runtime.advance(1s);
    }
    void TearDown() override { fs::remove_all(home); }

    std::shared_ptr<testing::TaskOutcome<ArrangementResult>> moveScreen(ScreenDrop drop) {
        return testing::startOutcome<ArrangementResult>(
            runtime, [r = reconciler, drop](platform::CancellationToken) {
                return r->moveScreen(drop, std::nullopt);
            });
    }
    std::shared_ptr<testing::TaskOutcome<bool>> undo(ArrangementUndo record) {
        return testing::startOutcome<bool>(runtime,
                                           [r = reconciler, record](platform::CancellationToken) {
                                               return r->undoArrangement(record, std::nullopt);
                                           });
    }

    fs::path home;
    platform::VirtualRuntime runtime;
    SimulatedDisplayServer server{
        runtime,
        {screen("37D8832A-2D66-02CA-B9F7-8F30A301B230", 1512, 982, 0, true),
         screen(keyE, 1920, 1080, 1512),
         screen("5B2E8F14-93AC-4E6D-8B7A-0F1E2D3C4B5A", 1280, 800, 3432)}};
    const std::uint32_t e = 2, tablet = 3;
    DisplayConfigurator configurator{server};
    TabletDisplayChoicesStore store{[this] { return home / "tablet-display-choices.json"; }};
    NoInput input;
    SystemPointer systemPointer{server};
    PointerKeeper pointer{systemPointer};
    ScreenArrangementRunner runner{
        std::weak_ptr<ArrangementWatching>{},
        configurator,
        input,
        store,
        [](AdmissionTicket) { return false; },
        pointer,
        [this](platform::Duration d) { return runtime.sleep(d, Clock::continuous); },
        [this] { return runtime.now(Clock::continuous); }};
    std::vector<std::string> events;
    PixelSize displaySize{1280, 800};
    testing::FakeEncoder encoder{runtime, events, displaySize};
    testing::FakeLink link{events};
    std::shared_ptr<StreamModeReconciler> reconciler;
};

TEST_F(ScreenArrangementReconcilerTest, MovesAndUndoesRunOneAfterAnotherOnTheTabletsDisplay) {
    const auto before = configurator.arrangedScreens();
    // E shows its new place only after the third read: the undo asked for meanwhile waits.
    server.setTransactionDelay(125ms);
    auto moved = moveScreen({keyE, {0, 982}, 0});
    runtime.advance(20ms);
    ASSERT_FALSE(moved->done);
    // The undo of a move that never happened finds the screens changed under it.
    ArrangementUndo stale;
    stale.after = ScreenArrangementTransaction::layoutOf(before);
    auto undone = undo(stale);
    runtime.advance(100ms);
    EXPECT_FALSE(undone->done) << "the undo ran while the move was under way";
    runtime.advance(100ms);
    ASSERT_TRUE(moved->done);
    ASSERT_EQ(moved->value->result, Case::moved);
    EXPECT_EQ(moved->value->undo->tabletScreenKey, "5B2E8F14-93AC-4E6D-8B7A-0F1E2D3C4B5A");
    ASSERT_TRUE(undone->done);
    EXPECT_EQ(undone->value, false);

    auto restored = undo(*moved->value->undo);
    runtime.advance(1s);
    ASSERT_TRUE(restored->done);
    EXPECT_EQ(restored->value, true);
    EXPECT_EQ(configurator.arrangedScreens(), before);
}

} // namespace
} // namespace orvane
