#pragma once

// Screen capture: the shareable content, a content filter for one display, the stream
// configuration, a capture stream with its outputs and delegate, and the samples it delivers.
// One interface, at the level of the calls the capture controller makes; the simulated capture
// system implements it over the display services, a later one over the X server.
//
// Listing content, making streams and starting and stopping them run on the main thread, and
// their completions resume there. Samples arrive on the serial queue given with the output;
// a stream that the system stops tells its delegate on some other thread.

#include "Platform/displays/DisplayServices.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/runtime/SerialQueue.hpp"
#include "Platform/video/PixelBuffer.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace orvane::platform {

// An error of the capture system: its domain and code, a description and, sometimes, a reason.
class CaptureStreamError : public std::runtime_error {
public:
    // The capture system's own error domain and codes.
    static constexpr const char* captureDomain = "com.orvane.platform.capture";
    enum Code : std::int64_t {
        userDeclined = -3801,
        failedToStart = -3802,
        noCaptureSource = -3815,
        failedApplicationConnection = -3805,
        systemStoppedStream = -3821,
    };

    CaptureStreamError(std::string domain, std::int64_t code, std::string description,
                       std::optional<std::string> failureReason = std::nullopt)
        : std::runtime_error(description)
        , domain_(std::move(domain))
        , code_(code)
        , failureReason_(std::move(failureReason)) {}

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    std::string localizedDescription() const { return what(); }
    const std::optional<std::string>& localizedFailureReason() const { return failureReason_; }

    bool operator==(const CaptureStreamError& other) const {
        return domain_ == other.domain_ && code_ == other.code_ &&
               localizedDescription() == other.localizedDescription() &&
               failureReason_ == other.failureReason_;
    }

private:
    std::string domain_;
    std::int64_t code_;
    std::optional<std::string> failureReason_;
};

// A display that may be captured, with its size in points.
struct ShareableDisplay {
    DisplayID displayID = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const ShareableDisplay&) const = default;
};

struct ShareableContent {
    std::vector<ShareableDisplay> displays;
    bool operator==(const ShareableContent&) const = default;
};

// What a stream captures: one display, less the windows named here.
struct ContentFilter {
    ShareableDisplay display;
    std::vector<std::uint32_t> excludedWindows;
    bool operator==(const ContentFilter&) const = default;
};

// A time as value / timescale seconds; no time when the timescale is not positive.
struct CaptureTimestamp {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    bool operator==(const CaptureTimestamp&) const = default;
};

// How a stream captures. Unset properties keep the platform's defaults: the display's own size
// (0×0), its own refresh (no interval), three surfaces, the cursor drawn in.
struct StreamConfiguration {
    std::int64_t width = 0;
    std::int64_t height = 0;
    CaptureTimestamp minimumFrameInterval;
    std::uint32_t pixelFormat = PixelBuffer::formatBgrx;
    int queueDepth = 3;
    bool showsCursor = true;
    bool operator==(const StreamConfiguration&) const = default;
};

enum class CaptureOutputType { screen, audio };

// The status a delivered sample carries under `frameStatusKey`.
enum class FrameStatus : std::int64_t {
    complete = 0,
    idle = 1,
    blank = 2,
    suspended = 3,
    started = 4,
    stopped = 5
};

// One entry of a sample's attachment dictionary.
using AttachmentValue = std::variant<std::int64_t, double, std::string>;
using CaptureAttachment = std::map<std::string, AttachmentValue>;

// Attachment keys: the frame's status (an integer) and when it was shown on the display (host
// clock ticks, see hostTimebase()). The captures here give the moment they began reading the
// frame's pixels, before any scaling or conversion; the presentation time is the same moment.
inline constexpr const char* frameStatusKey = "status";
inline constexpr const char* displayTimeKey = "displayTime";

// One sample a stream delivers.
struct CaptureSample {
    bool valid = true;
    // Absent when the sample carries no attachments at all.
    std::optional<std::vector<CaptureAttachment>> attachments;
    // The picture; absent in samples of a status without one (idle, blank, ...).
    std::optional<PixelBuffer> imageBuffer;
    CaptureTimestamp presentationTime;
};

// The ratio that turns host clock ticks into nanoseconds: ticks × numerator ÷ denominator.
struct HostTimebase {
    std::uint32_t numerator = 1;
    std::uint32_t denominator = 1;
    bool operator==(const HostTimebase&) const = default;
};
// Here host ticks are nanoseconds of the media clock.
HostTimebase hostTimebase() noexcept;

// Receives a stream's samples, on the queue given when it was added.
class CaptureStreamOutput {
public:
    virtual ~CaptureStreamOutput() = default;
    virtual void didOutputSample(const CaptureSample& sample, CaptureOutputType type) = 0;
};

// Told when the system stops a running stream, on some thread other than the main thread.
class CaptureStreamDelegate {
public:
    virtual ~CaptureStreamDelegate() = default;
    virtual void didStopWithError(const CaptureStreamError& error) = 0;
};

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // The stream keeps the output until it is released. Throws CaptureStreamError.
    virtual void addStreamOutput(std::shared_ptr<CaptureStreamOutput> output,
                                 CaptureOutputType type,
                                 std::shared_ptr<SerialQueue> sampleQueue) = 0;
    // Resolves once frames flow, or fails with CaptureStreamError.
    virtual Completion<void> startCapture() = 0;
    // Resolves once no further sample will be delivered, or fails with CaptureStreamError.
    virtual Completion<void> stopCapture() = 0;
    // While paused the stream takes no pictures and delivers nothing, so that a screen nobody
    // watches costs nothing. After resuming, the first picture shows the screen as it is then,
    // delivered whether or not it changed. A stream starts unpaused; either call may come
    // before or after the start.
    virtual void setPaused(bool paused) = 0;
};

class CaptureSystem {
public:
    virtual ~CaptureSystem() = default;
    // The displays that can be captured now; fails with CaptureStreamError.
    virtual Completion<ShareableContent> currentShareableContent() = 0;
    // The delegate is held weakly.
    virtual std::shared_ptr<CaptureStream>
    makeStream(ContentFilter filter, StreamConfiguration configuration,
               std::weak_ptr<CaptureStreamDelegate> delegate) = 0;
    // The Screen Recording permission: whether capture is allowed now (no prompt), and the
    // request that asks the user for it.
    virtual bool preflightScreenCaptureAccess() const = 0;
    virtual void requestScreenCaptureAccess() = 0;
};

} // namespace orvane::platform
