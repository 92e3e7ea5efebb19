#pragma once

#include "Orvane/pipeline/CaptureError.hpp"
#include "Orvane/pipeline/FrameSink.hpp"
#include "Orvane/pipeline/ScreenRecordingAuthorization.hpp"
#include "Orvane/pipeline/StreamOutput.hpp"
#include "Platform/capture/CaptureStream.hpp"
#include "Platform/displays/DisplayServices.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/Log.hpp"

#include <QCoroTask>
#include <cstdint>
#include <memory>

namespace orvane {

// Starts and stops the one capture stream of a display at the size the encoder encodes, with
// the encoder as the frame sink. Frames arrive on the process's capture queue
// ("com.orvane.mac.capture"), shared by every stream it makes. Main thread only; the caller
// keeps it alive while a start or stop runs and does not overlap them.
class CaptureController final : public std::enable_shared_from_this<CaptureController> {
    struct Passkey {};

public:
    static constexpr std::int64_t minimumWidth = 640;
    static constexpr std::int64_t minimumHeight = 400;
    static constexpr int queueDepth = 8;

    static std::shared_ptr<CaptureController> make(platform::Runtime& runtime,
                                                   platform::DisplayServices& displays,
                                                   platform::CaptureSystem& captureSystem,
                                                   ScreenRecordingAuthorization authorization);
    CaptureController(Passkey, platform::Runtime& runtime, platform::DisplayServices& displays,
                      platform::CaptureSystem& captureSystem,
                      ScreenRecordingAuthorization authorization);

    // Captures the display at width × height into `sink`. Throws CaptureError, having logged
    // it; nothing is kept on a failure. While capturing it returns at once and changes nothing.
    QCoro::Task<void> start(std::uint32_t displayID, std::int64_t width, std::int64_t height,
                            std::shared_ptr<FrameSink> sink);
    // Never fails.
    QCoro::Task<void> stop();

    bool isCapturing() const { return stream_ != nullptr; }

    // While paused, capture takes no pictures (nobody watches them); it holds for the running
    // stream and for every stream started later, until it is lifted.
    void setPaused(bool paused);
    bool isPaused() const { return paused_; }

private:
    CaptureError failed(const char* operation, const platform::CaptureStreamError& error) const;
    void streamStopped(std::uint64_t serial, const platform::CaptureStreamError& error);

    platform::Runtime& runtime_;
    platform::DisplayServices& displays_;
    platform::CaptureSystem& captureSystem_;
    ScreenRecordingAuthorization authorization_;
    platform::Logger log_{"Capture"};
    std::shared_ptr<platform::SerialQueue> captureQueue_;
    std::shared_ptr<platform::CaptureStream> stream_;
    std::shared_ptr<StreamOutput> output_;
    // Tells a late stop report of an earlier stream from one of the running stream.
    std::uint64_t streamSerial_ = 0;
    std::uint64_t runningSerial_ = 0;
    bool paused_ = false;
};

} // namespace orvane
