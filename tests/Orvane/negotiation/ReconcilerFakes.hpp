/*
 * Replaces the encoder, the stream link, the display settings, the timing recorder and the screen
 * arrangement with scripted classes. A test sets public fields to choose answers, failures and
 * delays, and afterwards reads the public vectors and counters in which calls are kept.
 * FakeEncoder and FakeLink write to an event list that the test owns; given the same one, it shows
 * the order of calls across both. Delays go through the runtime passed in, so a test on virtual
 * time decides when they end.
 */
#pragma once

// Fakes of the reconciler's collaborators, on virtual time.

#include "Orvane/negotiation/DisplaySettingsAdmitting.hpp"
#include "Orvane/pipeline/EncodeError.hpp"
#include "Orvane/pipeline/ModeEncoding.hpp"
#include "Orvane/shared/EncoderSessionMode.hpp"
#include "Orvane/shared/ScreenArrangementRunning.hpp"
#include "Orvane/shared/TimingRecording.hpp"
#include "Orvane/shared/VideoAdmission.hpp"
#include "OrvaneTransport/VideoLadder.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testing {

using namespace std::chrono_literals;

// An encoder that takes `startTime` to start and `stopTime` to stop, fails its starts as
// scripted, and may produce another configuration than it was asked for.
class FakeEncoder final : public ModeEncoding {
public:
    // The runtime, the event list and the display size are held by reference and must outlive the
    // fake. A test that changes its display size therefore changes what encodeSize() gives later.
    FakeEncoder(platform::Runtime& runtime, std::vector<std::string>& events,
                const PixelSize& display)
        : runtime_(runtime)
        , events_(events)
        , display_(display) {}

    std::optional<RunningEncoder> running() const override { return running_; }

    QCoro::Task<void> start(std::uint32_t, EncoderConfiguration configuration,
                            std::shared_ptr<EncodedPacketSink>) override {
        starts.push_back(configuration);
        events_.push_back("start");
        co_await runtime_.sleep(startTime, platform::Clock::media);
        // Checked after the sleep, so a failed start also takes startTime. With failures of {none,
        // error}, the first start succeeds and the second throws. A throwing start leaves running_
        // and generation as they were, while starts and the event list already have the call.
        if (!failures.empty()) {
            const std::optional<EncodeError> failure = failures.front();
            failures.erase(failures.begin());
            if (failure) {
                throw *failure;
            }
        }
        const EncoderConfiguration produced = produce ? produce(configuration) : configuration;
        // Size and codec come from what was produced, not from what was asked. The generation
        // rises with each successful start, the first being 1, so a restart with the same
        // configuration can still be told apart.
        running_ = RunningEncoder{++generation, produced,
                                  EncoderSessionAttempt{produced.codec(), setupMode},
                                  encodeSize(produced)};
    }

    QCoro::Task<void> stop() override {
        ++stops;
        events_.push_back("stop");
        // running() keeps returning the encoder until this sleep is over, so callers can see it
        // while it stops.
        co_await runtime_.sleep(stopTime, platform::Clock::media);
        running_.reset();
    }

    void applyPlannedMode(std::optional<VideoMode> mode) override { applied.push_back(mode); }

    PixelSize encodeSize(const EncoderConfiguration& configuration) const {
        if (const VideoMode* mode = configuration.plannedMode()) {
            // at() throws for a ladder index outside the table instead of reading past it. Tall
            // swaps the sides: a size of 1600 by 900 becomes 900 by 1600.
            const auto& size = transport::VideoLadder::sizes.at(mode->ladderIndex);
            return mode->shape == VideoShape::tall ? PixelSize{size.height, size.width}
                                                   : PixelSize{size.width, size.height};
        }
        return fittedEncodeSize(setupMode, display_);
    }

    std::vector<EncoderConfiguration> starts;
    std::vector<std::optional<VideoMode>> applied;
    // One entry per start, in order; none lets that start succeed.
    std::vector<std::optional<EncodeError>> failures;
    std::function<EncoderConfiguration(const EncoderConfiguration&)> produce;
    EncoderSessionMode setupMode = EncoderSessionMode::lowLatency;
    platform::Duration startTime = 0s;
    platform::Duration stopTime = 0s;
    int stops = 0;
    std::uint64_t generation = 0;

private:
    platform::Runtime& runtime_;
    std::vector<std::string>& events_;
    const PixelSize& display_;
    std::optional<RunningEncoder> running_;
};

// The stream server as the reconciler sees it: one connected tablet at a time.
class FakeLink final : public VideoAdmission {
public:
    explicit FakeLink(std::vector<std::string>& events)
        : events_(&events) {}

    AdmissionTicket connect() {
        // A second connect() replaces the first without a drop event. Serials go on rising and a
        // drop does not reset them, so an old ticket does not become current again: after tickets
        // 1 and 2, just 2 is accepted.
        connected_ = ++serial_;
        return {serial_};
    }
    // A test may call this directly for a tablet that leaves; it counts and notes a drop even when
    // none is connected.
    void dropClient() {
        ++drops;
        events_->push_back("drop");
        connected_.reset();
    }

    bool isCurrent(AdmissionTicket ticket) const override {
        return connected_ && *connected_ == ticket.connectionSerial;
    }
    void drop(AdmissionTicket ticket) override {
        if (isCurrent(ticket)) {
            dropClient();
        }
    }
    bool openVideo(AdmissionTicket ticket, const transport::EffectiveMode& mode) override {
        if (!isCurrent(ticket)) {
            return false;
        }
        events_->push_back("open");
        opened.push_back(mode);
        return true;
    }
    bool openVideoWithoutMode(AdmissionTicket ticket) override {
        if (!isCurrent(ticket)) {
            return false;
        }
        events_->push_back("open without mode");
        ++openedWithoutMode;
        return true;
    }
    void sendEffectiveMode(AdmissionTicket ticket, const transport::EffectiveMode& mode) override {
        // A stale ticket is ignored without a result, so a test notices it by sent staying the
        // same.
        if (isCurrent(ticket)) {
            events_->push_back("send");
            sent.push_back(mode);
        }
    }

    std::vector<transport::EffectiveMode> opened;
    std::vector<transport::EffectiveMode> sent;
    int openedWithoutMode = 0;
    int drops = 0;

private:
    std::vector<std::string>* events_;
    std::optional<std::uint64_t> connected_;
    std::uint64_t serial_ = 0;
};

class FakeSettings final : public DisplaySettingsAdmitting {
public:
    explicit FakeSettings(platform::Runtime& runtime)
        : runtime_(runtime) {}

    QCoro::Task<DisplayPreparation> admit(DisplayAdmissionRequest request) override {
        requests.push_back(request);
        co_await runtime_.sleep(admitTime, platform::Clock::media);
        // A copy: QCoro moves what co_return names.
        DisplayPreparation result = preparation;
        // The answer is picked after the sleep, so one queued during admitTime still counts. Once
        // the queue is empty, preparation is given again and again.
        if (!answers.empty()) {
            result = answers.front();
            answers.pop_front();
        }
        co_return result;
    }
    QCoro::Task<std::optional<TabletPosition>> move(DisplayMoveRequest request) override {
        moves.push_back(request);
        co_await runtime_.sleep(0s, platform::Clock::media);
        std::optional<TabletPosition> result = moveResult;
        co_return result;
    }
    DisplayPreparation preparationFromReadMode(const DisplayState& state, const AppliedChoices&,
                                               const DisplayAdmissionRequest&) override {
        readStates.push_back(state);
        return readModePreparation;
    }
    QCoro::Task<bool> restorePrevious(PreviousDisplay previous, std::uint32_t) override {
        restored.push_back(previous);
        co_await runtime_.sleep(0s, platform::Clock::media);
        const bool result = restoreResult;
        co_return result;
    }

    DisplayPreparation preparation = DisplayUnavailable{};
    // Taken one by one before `preparation`.
    std::deque<DisplayPreparation> answers;
    DisplayPreparation readModePreparation = DisplayUnavailable{};
    bool restoreResult = true;
    std::optional<TabletPosition> moveResult;
    platform::Duration admitTime = 0s;
    std::vector<DisplayAdmissionRequest> requests;
    std::vector<DisplayMoveRequest> moves;
    std::vector<DisplayState> readStates;
    std::vector<PreviousDisplay> restored;

private:
    platform::Runtime& runtime_;
};

class FakeTiming final : public TimingRecording {
public:
    // The display change is not kept, so tests can check which events came and in what order.
    void record(TimingEvent event, std::optional<DisplayChange>) override {
        events.push_back(event);
    }
    std::vector<TimingEvent> events;
};

class FakeArrangement final : public ScreenArrangementRunning {
public:
    QCoro::Task<ArrangementResult> move(ScreenDrop, std::optional<std::uint32_t> displayID,
                                        std::optional<ArrangementTablet> tablet) override {
        // Keeps the display and tablet but not the drop. move() and undo() write to the same list
        // with no mark of which was called, so tests tell them apart by order.
        calls.push_back({displayID, tablet});
        ArrangementUndo undo;
        undo.movedKey = "screen-1";
        co_return ArrangementResult::moved(undo);
    }
    QCoro::Task<bool> undo(ArrangementUndo, std::optional<std::uint32_t> displayID,
                           std::optional<ArrangementTablet> tablet) override {
        calls.push_back({displayID, tablet});
        co_return true;
    }

    struct Call {
        std::optional<std::uint32_t> displayID;
        std::optional<ArrangementTablet> tablet;
    };
    std::vector<Call> calls;
};

} // namespace orvane::testing
