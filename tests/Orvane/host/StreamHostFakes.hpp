/*
 * Lets stream host tests run without a real display, encoder or input device. The display,
 * encoding, supervision and input fakes hold a reference to one event list owned by the test, so
 * the order of calls across them can be compared as a single sequence. Waits go through the given
 * runtime, and public fields set delays and failures beforehand. Handlers passed in are kept where
 * a test can call them. The list and the runtime have to outlive the fakes.
 */
#pragma once

// Fakes of the stream host's collaborators, on virtual time; each writes what it was asked to
// do into one event list.

#include "Orvane/display/VirtualDisplayController.hpp"
#include "Orvane/host/StreamEncoding.hpp"
#include "Orvane/pipeline/EncodeError.hpp"
#include "Orvane/shared/DisplaySupervising.hpp"
#include "Orvane/shared/EncodedPacketSink.hpp"
#include "Orvane/shared/EncoderSessionMode.hpp"
#include "Orvane/shared/ParkableDisplay.hpp"
#include "Orvane/shared/TabletInput.hpp"
#include "Orvane/shared/TimingRecording.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testing::streamhost {

using namespace std::chrono_literals;

// The one ID the fake display gives out, so the event texts read "supervise 7" and "input on 7".
constexpr std::uint32_t displayID = 7;

class FakeDisplay final : public ParkableDisplay {
public:
    explicit FakeDisplay(platform::Runtime& runtime, std::vector<std::string>& events)
        : runtime_(runtime)
        , events_(events) {}

    std::optional<std::uint32_t> currentDisplayID() const override { return id_; }
    // The ID exists from here on, before the display has settled, so currentDisplayID alone does
    // not show that it is ready.
    void create() override {
        events_.push_back("create");
        ++creates;
        id_ = displayID;
    }
    // Each settleFailures makes one wait fail: with 2, the first two throw and the third writes
    // "settled". A failed wait writes no event and keeps the ID, so the display stays until remove
    // is called.
    QCoro::Task<std::uint32_t> waitUntilSettled(platform::CancellationToken token) override {
        co_await runtime_.sleep(settleTime, platform::Clock::continuous, token);
        if (settleFailures > 0) {
            --settleFailures;
            throw VirtualDisplayError::creationFailed("the display stayed a mirror");
        }
        events_.push_back("settled");
        co_return displayID;
    }
    void remove() override {
        // A repeated remove, or one without a create, writes nothing, so "release" stands for a
        // display that was really there.
        if (id_) {
            events_.push_back("release");
        }
        id_.reset();
    }
    void moveWindowsToMainScreen() override {
        if (id_) {
            events_.push_back("windows home");
        }
    }

    platform::Duration settleTime = 0s;
    int settleFailures = 0;
    int creates = 0;

private:
    platform::Runtime& runtime_;
    std::vector<std::string>& events_;
    std::optional<std::uint32_t> id_;
};

// Plays both the encoding and the encoder it runs: runningEncoder hands out this same object while
// a start is in effect, and null otherwise.
class FakeEncoding final : public StreamEncoding, public TunableEncoder {
public:
    FakeEncoding(platform::Runtime& runtime, std::vector<std::string>& events)
        : runtime_(runtime)
        , events_(events) {}

    std::optional<RunningEncoder> running() const override { return running_; }
    // Writes its event on entry, but running() changes after startTime has passed. Planned
    // failures are thrown in order, one per start, and leave running_ untouched. The pixel size is
    // fixed and does not follow the configuration.
    QCoro::Task<void> start(std::uint32_t, EncoderConfiguration configuration,
                            std::shared_ptr<EncodedPacketSink>) override {
        events_.push_back("encoder start");
        co_await runtime_.sleep(startTime, platform::Clock::media);
        if (!failures.empty()) {
            // Copied before the erase, which destroys the element it came from.
            const auto failure = failures.front();
            failures.erase(failures.begin());
            throw failure;
        }
        running_ = RunningEncoder{
            ++generation, configuration,
            EncoderSessionAttempt{configuration.codec(), EncoderSessionMode::lowLatency},
            PixelSize{2560, 1600}};
    }
    QCoro::Task<void> stop() override {
        events_.push_back("encoder stop");
        // The encoder is still reported as running until this wait is over.
        co_await runtime_.sleep(0s, platform::Clock::media);
        running_.reset();
    }
    void applyPlannedMode(std::optional<VideoMode> mode) override {
        // Just the withdrawal of a mode is written; a planned mode leaves no event.
        if (!mode) {
            events_.push_back("no planned mode");
        }
    }

    void setEncodeMode(EncodeMode, double) override { events_.push_back("tuning applied"); }
    TunableEncoder* runningEncoder() override { return running_ ? this : nullptr; }
    void setAdaptiveEnabled(bool) override {}
    void setFixedRate(std::int64_t, int) override {}
    void setKeyframeCadence(KeyframeCadence) override {}

    bool hasEncoder() const override { return running_.has_value(); }
    std::uint64_t abandonedEncoders() const override { return abandoned; }
    void setCurrentClient(std::optional<TuningProfile> profile, bool requestsKeyframes) override {
        client = profile;
        clientRequestsKeyframes = requestsKeyframes;
        // A new client is seen in the fields below; the event list shows its loss alone.
        if (!profile) {
            events_.push_back("client gone");
        }
    }
    void setEventHandlers(FailureHandler failure, HangHandler hang) override {
        onFailure = std::move(failure);
        onHang = std::move(hang);
    }

    // Set by the test to play encoders that were given up; nothing in the fake changes it.
    std::uint64_t abandoned = 0;
    std::vector<EncodeError> failures;
    platform::Duration startTime = 0s;
    std::uint64_t generation = 0;
    std::optional<TuningProfile> client;
    bool clientRequestsKeyframes = false;
    FailureHandler onFailure;
    HangHandler onHang;

private:
    platform::Runtime& runtime_;
    std::vector<std::string>& events_;
    std::optional<RunningEncoder> running_;
};

// Supervises nothing, but keeps the restart, stop and outside-edit hooks, so a test can call them
// as the real supervisor would.
class FakeSupervision final : public DisplaySupervising {
public:
    explicit FakeSupervision(std::vector<std::string>& events)
        : events_(events) {}
    void start(std::uint32_t id) override { events_.push_back("supervise " + std::to_string(id)); }
    void stop() override { events_.push_back("unsupervise"); }
    void setPipelineControls(RestartPipeline restart, StopPipeline stop) override {
        restartPipeline = std::move(restart);
        stopPipeline = std::move(stop);
    }
    void setOutsideEdits(std::optional<OutsideEditRecording> recording) override {
        outsideEdits = std::move(recording);
    }
    void setOnOutsideEdit(OnOutsideEdit hook) override { onOutsideEdit = std::move(hook); }
    RestartPipeline restartPipeline;
    OnOutsideEdit onOutsideEdit;
    StopPipeline stopPipeline;
    std::optional<OutsideEditRecording> outsideEdits;

private:
    std::vector<std::string>& events_;
};

class FakeInput final : public TabletInput {
public:
    explicit FakeInput(std::vector<std::string>& events)
        : events_(events) {
        // Reads granted at each call, so a test can change the permission midway. Both lambdas
        // hold this object's address, so a copy of the fake would still use the first one's
        // fields.
        authorization_.preflight = [this] { return granted; };
        authorization_.requestAccess = [this] { ++accessRequests; };
    }
    void pause() override { paused = true; }
    void resume() override { paused = false; }
    // Kept in arrival order in its own list, apart from the shared events.
    void inject(const transport::InputEvent& event) override { injected.push_back(event); }
    void releaseAll() override { events_.push_back("release input"); }
    void noteTraffic() override { ++traffic; }
    void setActiveDisplayID(std::optional<std::uint32_t> id) override {
        active = id;
        events_.push_back(id ? "input on " + std::to_string(*id) : std::string("input off"));
    }
    std::optional<std::uint32_t> activeDisplayID() const override { return active; }
    const AccessibilityAuthorization& authorization() const override { return authorization_; }

    bool granted = true;
    int accessRequests = 0;
    // Starts as true, so input counts as paused until resume is called.
    bool paused = true;
    int traffic = 0;
    std::optional<std::uint32_t> active;
    std::vector<transport::InputEvent> injected;

private:
    std::vector<std::string>& events_;
    AccessibilityAuthorization authorization_;
};

// Drops the packets, for tests that need a sink but do not look at what is sent.
class NullSink final : public EncodedPacketSink {
public:
    void send(EncodedPacket) override {}
};

// The timing lines as their events' texts, kind after a space.
class RecordingTiming final : public TimingRecording {
public:
    void record(TimingEvent event, std::optional<DisplayChange> change) override {
        std::string line(timingEventText(event));
        // An event without a change gets no trailing space, so its line equals the event's text
        // exactly.
        if (change) {
            line += " " + std::string(displayChangeText(*change));
        }
        lines.push_back(std::move(line));
    }
    std::vector<std::string> lines;
};

} // namespace orvane::testing::streamhost
