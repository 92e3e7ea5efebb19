/*
 * Stands in for the parts around the display-settings models so that tests control answers and
 * time. The host fake records a request, waits at a gate, then answers from fields the test has
 * set; the gate opens at once unless `hold` is set. The reader fake serves screens and states from
 * plain containers, and the choices file gives a real store a folder of its own. ControllerRig
 * joins these under one virtual runtime, which the host's completions and the controller's sleeps
 * share.
 */
#pragma once

// A host, a screen reader and a choices file for the display-settings models on virtual time.

#include "Orvane/negotiation/DisplaySettingsHosting.hpp"
#include "Orvane/settings/TabletDisplayChoicesStore.hpp"
#include "Orvane/shared/MacScreen.hpp"
#include "Orvane/ui-settings/DisplaySettingsController.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"

#include <QCoroTask>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace orvane::testing {

// Answers as told; with `hold` set each operation waits until the test releases it.
class FakeSettingsHost final : public DisplaySettingsHosting {
public:
    explicit FakeSettingsHost(platform::Runtime& runtime)
        : runtime_(runtime) {}

    std::optional<std::uint32_t> display = 50;
    std::optional<ConnectedTabletDisplay> tablet;
    bool hold = false;
    // In order of arrival. Released entries stay in the list, so indices do not shift during a
    // test.
    std::vector<platform::Completion<void>> held;

    std::vector<TabletPosition> moves;
    int disconnects = 0;
    std::vector<ScreenDrop> screenMoves;
    std::vector<ArrangementUndo> undos;
    std::vector<std::optional<AdmissionTicket>> tickets;

    // By default the tablet lands exactly where it was asked to go. Replace this to return another
    // position or nullopt.
    std::function<std::optional<TabletPosition>(const TabletPosition&)> moveResult =
        [](const TabletPosition& position) { return std::optional<TabletPosition>(position); };
    ArrangementResult screenResult = ArrangementResult::of(ArrangementResult::Case::unchanged);
    bool undoResult = true;

    std::optional<std::uint32_t> displayID() const override { return display; }
    std::optional<ConnectedTabletDisplay> connectedTablet() const override { return tablet; }

    QCoro::Task<std::optional<TabletPosition>> moveTabletDisplay(TabletPosition position) override {
        // The request is recorded before the wait, so a test can see it while the operation is
        // held. The answer is worked out after the wait, so it can still be changed until the
        // release.
        moves.push_back(position);
        co_await gate();
        co_return moveResult(position);
    }
    QCoro::Task<bool> disconnectTablet() override {
        ++disconnects;
        co_await gate();
        // Looked at after the gate, so a tablet cleared during the wait gives false. The attempt
        // has been counted either way.
        if (!tablet) {
            co_return false;
        }
        tablet.reset();
        co_return true;
    }
    QCoro::Task<ArrangementResult> moveScreen(ScreenDrop drop,
                                              std::optional<AdmissionTicket> ticket) override {
        screenMoves.push_back(drop);
        // Moves and undos share this list, so its indices follow the order of both kinds together,
        // not those of `screenMoves` alone.
        tickets.push_back(ticket);
        co_await gate();
        co_return screenResult;
    }
    QCoro::Task<bool> undoArrangement(ArrangementUndo undo,
                                      std::optional<AdmissionTicket> ticket) override {
        undos.push_back(undo);
        tickets.push_back(ticket);
        co_await gate();
        co_return undoResult;
    }

    // The index counts held operations only; those that ran with `hold` off are not in the list.
    // An index past the end throws std::out_of_range.
    void release(std::size_t index) { held.at(index).resolve(); }

private:
    platform::Completion<void> gate() {
        platform::Completion<void> done(runtime_);
        if (hold) {
            // The list keeps a copy of the completion that the operation awaits; resolving the
            // copy lets the operation go on.
            held.push_back(done);
        } else {
            done.resolve();
        }
        return done;
    }

    platform::Runtime& runtime_;
};

class FakeScreenReader final : public ScreenArrangementReading {
public:
    // Every screen, the tablet's display among them.
    std::vector<MacScreen> all;
    std::map<std::uint32_t, DisplayState> states;

    std::vector<MacScreen> screens(std::optional<std::uint32_t> excluding) const override {
        std::vector<MacScreen> out;
        for (const MacScreen& screen : all) {
            // With nullopt no id compares equal, so all screens are returned.
            if (screen.displayID != excluding) {
                out.push_back(screen);
            }
        }
        return out;
    }
    std::optional<DisplayState> readState(std::uint32_t displayID) const override {
        const auto found = states.find(displayID);
        // An id without an entry reads as nullopt, so a test makes a display unreadable by leaving
        // it out of `states`.
        return found != states.end() ? std::optional<DisplayState>(found->second) : std::nullopt;
    }
};

// A choices file in a folder of its own, removed afterwards.
class TemporaryChoicesFile {
public:
    TemporaryChoicesFile() {
        std::random_device random;
        // The random number keeps test processes running at the same time out of each other's
        // folder. The folder is created, but the choices file is not.
        folder_ = std::filesystem::temp_directory_path() /
                  ("orvane-settings-models-" + std::to_string(random()));
        std::filesystem::create_directories(folder_);
        store = std::make_shared<TabletDisplayChoicesStore>(
            [path = folder_ / "tablet-display-choices.json"] { return path; });
    }
    ~TemporaryChoicesFile() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(folder_, ignored);
    }
    // A copy would share the folder, and the first of the two to be destroyed would delete it
    // under the other.
    TemporaryChoicesFile(const TemporaryChoicesFile&) = delete;
    TemporaryChoicesFile& operator=(const TemporaryChoicesFile&) = delete;

    std::shared_ptr<TabletDisplayChoicesStore> store;

private:
    std::filesystem::path folder_;
};

// A display settings controller over the fakes above and a real choices file, on virtual time.
struct ControllerRig {
    // Declared first so that it outlives the members that use it: the host holds a reference to it
    // and the controller's sleep reaches it through the rig.
    platform::VirtualRuntime runtime;
    TemporaryChoicesFile file;
    std::shared_ptr<FakeSettingsHost> host = std::make_shared<FakeSettingsHost>(runtime);
    std::shared_ptr<FakeScreenReader> reader = std::make_shared<FakeScreenReader>();
    std::shared_ptr<DisplaySettingsController> controller = DisplaySettingsController::make({
        .runtime = runtime,
        .host = host,
        .store = file.store,
        .sleep =
            [this](platform::Duration duration, platform::CancellationToken token) {
                return runtime.sleep(duration, platform::Clock::continuous, token);
            },
        .reader = reader,
    });
};

} // namespace orvane::testing
