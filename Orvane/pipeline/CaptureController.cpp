/*
 * Runs one screen capture stream at a time. A start first checks the display's mode and the
 * recording permission, then fetches the shareable content, builds a stream and stores it only
 * once the platform has started it. A stop that the platform reports by itself is posted through
 * the runtime and matched by serial number before the stored stream is dropped. The pause flag
 * lives apart from the streams, so it carries over from one to the next.
 */
#include "Orvane/pipeline/CaptureController.hpp"

#include "Orvane/shared/PixelSize.hpp"

#include <algorithm>

namespace orvane {

// The controller has to live in a shared_ptr: start hands weak_from_this to the stream's output,
// and that pointer would be empty for an object made any other way.
std::shared_ptr<CaptureController>
CaptureController::make(platform::Runtime& runtime, platform::DisplayServices& displays,
                        platform::CaptureSystem& captureSystem,
                        ScreenRecordingAuthorization authorization) {
    return std::make_shared<CaptureController>(Passkey{}, runtime, displays, captureSystem,
                                               std::move(authorization));
}

CaptureController::CaptureController(Passkey, platform::Runtime& runtime,
                                     platform::DisplayServices& displays,
                                     platform::CaptureSystem& captureSystem,
                                     ScreenRecordingAuthorization authorization)
    : runtime_(runtime)
    , displays_(displays)
    , captureSystem_(captureSystem)
    , authorization_(std::move(authorization)) {}

// Returns the error instead of throwing it, so that the handlers in start can write `throw
// failed(...)`. The localized failure reason goes to the log only; the error carries the domain,
// the code and the description.
CaptureError CaptureController::failed(const char* operation,
                                       const platform::CaptureStreamError& error) const {
    log_.error("%{public}s failed with %{public}s %{public}ld: %{public}s (%{public}s)", operation,
               error.domain(), error.code(), error.localizedDescription(),
               error.localizedFailureReason().value_or("no failure reason"));
    return CaptureError::streamFailed(error.domain(), error.code(), error.localizedDescription());
}

QCoro::Task<void> CaptureController::start(std::uint32_t displayID, std::int64_t width,
                                           std::int64_t height, std::shared_ptr<FrameSink> sink) {
    runtime_.assertMainThread("CaptureController::start");
    // stream_ is set only at the end of a start, so this catches a finished start and not one that
    // still waits. That is why two starts must not overlap.
    if (stream_) {
        co_return;
    }
    const auto mode = displays_.currentMode(displayID);
    if (!mode) {
        log_.error("display %{public}u has no mode to capture", displayID);
        throw CaptureError::noDisplayToCapture();
    }
    const PixelSize modeSize{mode->pixelWidth, mode->pixelHeight};
    // One short side is enough to refuse the mode: 640×400 passes, 640×399 does not.
    if (modeSize.width < minimumWidth || modeSize.height < minimumHeight) {
        // A placeholder mode of a display that has not settled yet.
        log_.error("not starting capture: display %{public}u reports a placeholder %{public}s mode",
                   displayID, modeSize.description());
        throw CaptureError::displayNotReady(modeSize);
    }
    // Only checked, never requested here: asking is the windows' business.
    if (!authorization_.preflight || !authorization_.preflight()) {
        log_.error("not starting capture: Screen Recording is not granted");
        throw CaptureError::permissionDenied();
    }

    platform::ShareableContent content;
    try {
        content = co_await captureSystem_.currentShareableContent();
    } catch (const platform::CaptureStreamError& error) {
        throw failed("SCShareableContent.current", error);
    }
    const auto display =
        std::find_if(content.displays.begin(), content.displays.end(),
                     [displayID](const auto& d) { return d.displayID == displayID; });
    // The content is fetched after the mode was read, so a display that had a mode a moment ago
    // can still be missing here.
    if (display == content.displays.end()) {
        log_.error("display %{public}u is not among the shareable displays", displayID);
        throw CaptureError::noDisplayToCapture();
    }

    platform::StreamConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    // At least 1/120 of a second between frames, which caps the stream at 120 frames per second.
    configuration.minimumFrameInterval = {1, 120};
    configuration.pixelFormat = platform::PixelBuffer::format420v;
    configuration.queueDepth = queueDepth;
    const platform::ContentFilter filter{*display, {}};

    // Taken before the output is made, so that its callback carries the number of its own stream.
    // A failed start uses a number up, which does no harm because serials are only compared for
    // equality.
    const std::uint64_t serial = ++streamSerial_;
    // The callback holds the controller weakly: a strong pointer would form a cycle through
    // output_, and a report that comes after the controller is gone simply does nothing. The
    // runtime is captured by reference and has to outlive the output.
    auto output =
        std::make_shared<StreamOutput>(runtime_, std::move(sink),
                                       [weak = weak_from_this(), serial, &runtime = runtime_](
                                           const platform::CaptureStreamError& error) {
                                           runtime.post([weak, serial, error] {
                                               if (auto self = weak.lock()) {
                                                   self->streamStopped(serial, error);
                                               }
                                           });
                                       });
    auto stream = captureSystem_.makeStream(filter, configuration, output);
    // Set before the stream starts, so that one started while nobody watches begins paused.
    stream->setPaused(paused_);
    if (!captureQueue_) {
        captureQueue_ = runtime_.makeSerialQueue("com.orvane.mac.capture",
                                                 platform::QualityOfService::userInteractive);
    }
    try {
        stream->addStreamOutput(output, platform::CaptureOutputType::screen, captureQueue_);
    } catch (const platform::CaptureStreamError& error) {
        throw failed("startCapture", error);
    }
    try {
        co_await stream->startCapture();
    } catch (const platform::CaptureStreamError& error) {
        throw failed("startCapture", error);
    }
    // Everything that can throw is behind us. Until here the stream and its output were locals, so
    // a failed start releases them and leaves the controller as it was, ready for another try.
    stream_ = std::move(stream);
    output_ = std::move(output);
    runningSerial_ = serial;
    // A tablet may have come or gone while the start waited.
    stream_->setPaused(paused_);
    log_.notice(
        "capturing display %{public}u (mode %{public}s px) at %{public}ld\u00D7%{public}ld px",
        displayID, modeSize.description(), width, height);
}

QCoro::Task<void> CaptureController::stop() {
    runtime_.assertMainThread("CaptureController::stop");
    if (!stream_) {
        co_return;
    }
    // A stop report may reset stream_ during the wait below; the local copy keeps the stream alive
    // until stopCapture has finished.
    auto stream = stream_;
    try {
        co_await stream->stopCapture();
    } catch (const platform::CaptureStreamError&) {
        // The stream is given up either way.
    }
    // Cleared after the wait, so isCapturing stays true while the platform is still stopping the
    // stream.
    stream_.reset();
    output_.reset();
}

// With no stream only the flag changes, and the next start applies it. A repeated value returns
// early, so the log shows real changes only.
void CaptureController::setPaused(bool paused) {
    runtime_.assertMainThread("CaptureController::setPaused");
    if (paused == paused_) {
        return;
    }
    paused_ = paused;
    if (stream_) {
        stream_->setPaused(paused);
        log_.notice(paused ? "capture paused: no tablet takes the video" : "capture resumed");
    }
}

// Reports of any stream are logged, but only the running one is dropped. With stream 3 running, a
// late report of stream 2 leaves stream_ and output_ alone.
void CaptureController::streamStopped(std::uint64_t serial,
                                      const platform::CaptureStreamError& error) {
    log_.error("capture stopped with %{public}s %{public}ld: %{public}s", error.domain(),
               error.code(), error.localizedDescription());
    // A late report of a stream already replaced must not drop the one running now.
    if (stream_ && runningSerial_ == serial) {
        stream_.reset();
        output_.reset();
    }
}

} // namespace orvane
