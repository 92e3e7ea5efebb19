#pragma once

// The simulated capture system: captures the displays of a DisplayServices (the simulated
// display server in tests) on the runtime's clocks.
//
// Model, in short:
//  - A running stream looks at its display once per frame interval (the configuration's
//    minimum interval, but no faster than the display's refresh, 60 Hz when it has none), on the
//    main queue, and paints what the display shows (SimulatedScreen) at the display's current
//    backing size scaled to the configured size, on the output's queue: B,G,R,X, or converted
//    to '420v' when the configuration asks for it.
//  - The picture moves: the clock ticks in tenths of a second, a region scrolls, the pointer is
//    drawn where it is. A sample with a picture (status complete) is delivered only when the
//    picture changed; otherwise an idle sample without one.
//  - Pictures come from a pool of `queueDepth` surfaces. A surface still held by anyone (the
//    encoder keeps the latest frame) is not painted over; with none free the frame is skipped.
//  - A display that loses its mode or goes away stops the stream with noCaptureSource.
//  - A paused stream delivers nothing, not even idle samples; the first look after resuming
//    delivers a complete sample.
//
// Every test hook below is main-thread only. Streams that outlive the system deliver nothing
// more.

#include "Platform/capture/CaptureStream.hpp"
#include "Platform/capture/SimulatedScreen.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace orvane::platform {

class SimulatedCaptureSystem final : public CaptureSystem {
public:
    // The calls whose failure can be scripted.
    enum class Step { shareableContent, addStreamOutput, startCapture, stopCapture };

    // What the streams delivered so far, over all streams.
    struct Counts {
        std::uint64_t complete = 0;
        std::uint64_t idle = 0;
        // Frames skipped because every surface was still held.
        std::uint64_t skippedNoSurface = 0;
        bool operator==(const Counts&) const = default;
    };

    SimulatedCaptureSystem(Runtime& runtime, DisplayServices& displays);
    ~SimulatedCaptureSystem() override;
    SimulatedCaptureSystem(const SimulatedCaptureSystem&) = delete;
    SimulatedCaptureSystem& operator=(const SimulatedCaptureSystem&) = delete;

    // ---- CaptureSystem
    Completion<ShareableContent> currentShareableContent() override;
    std::shared_ptr<CaptureStream>
    makeStream(ContentFilter filter, StreamConfiguration configuration,
               std::weak_ptr<CaptureStreamDelegate> delegate) override;
    bool preflightScreenCaptureAccess() const override { return granted_; }
    void requestScreenCaptureAccess() override { ++accessRequests_; }

    // ---- Test hooks.
    // The next call of `step` fails with `error`.
    void failNext(Step step, CaptureStreamError error);
    // Granted by default.
    void setScreenCaptureGranted(bool granted) { granted_ = granted; }
    int accessRequests() const { return accessRequests_; }
    // Leaves a display out of the shareable content.
    void hideFromShareableContent(DisplayID display) { hidden_.insert(display); }
    // The system stops every running stream; each delegate is told off the main thread.
    void stopRunningStreams(const CaptureStreamError& error);
    // A still screen: the clock and the scrolling region stop; the pointer still moves.
    void setStill(bool still);
    std::size_t runningStreamCount() const;
    Counts counts() const;
    // The configuration of the last stream made.
    std::optional<StreamConfiguration> lastConfiguration() const { return lastConfiguration_; }

    // The default error of each step, for tests that script one.
    static CaptureStreamError error(std::int64_t code, std::string description);

private:
    class Stream;
    friend class Stream;
    struct Shared;

    std::optional<CaptureStreamError> takeFailure(Step step);
    // The scene a display shows now; absent when it has no mode.
    std::optional<SimulatedScene> sceneOf(DisplayID display, bool withPointer) const;

    Runtime& runtime_;
    DisplayServices& displays_;
    std::shared_ptr<Shared> shared_;
    std::map<Step, std::deque<CaptureStreamError>> failures_;
    bool granted_ = true;
    int accessRequests_ = 0;
    std::set<DisplayID> hidden_;
    std::optional<ClockTime> stillAt_;
    std::vector<std::weak_ptr<Stream>> streams_;
    std::optional<StreamConfiguration> lastConfiguration_;
};

} // namespace orvane::platform
