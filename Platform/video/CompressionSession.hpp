#pragma once

// The compression session: the encoder's one seam to a video encoder. A creator makes a session
// for a codec, a picture size and an encoder choice; the caller sets its properties,
// prepares it, encodes pictures, each with its own output handler, and invalidates it.
//
// Every call may block (a wedged hardware encoder can keep one for good). The caller watches
// its calls and may give a session up while one is still running; an implementation therefore
// never frees what a running call uses: the last call out (or the session's last owner) does.
// Calls on one session are made one at a time; invalidate() may come from any thread.

#include "Platform/video/CompressionProperty.hpp"
#include "Platform/video/CompressionStatus.hpp"
#include "Platform/video/PixelBuffer.hpp"
#include "Platform/video/SampleBuffer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvane::platform {

// Which encoder a session may use. No encoder choice at all leaves it to the creator
// (here: the software encoders).
struct EncoderSpecification {
    // Prefer a hardware encoder.
    bool enableHardwareAcceleratedVideoEncoder = false;
    // Fail unless a hardware encoder serves the session.
    bool requireHardwareAcceleratedVideoEncoder = false;
    // The hardware encoder's low-latency rate control.
    bool enableLowLatencyRateControl = false;

    bool operator==(const EncoderSpecification&) const = default;
};

struct CompressionSessionRequest {
    std::int32_t width = 0;
    std::int32_t height = 0;
    VideoCodecType codec = VideoCodecType::h264;
    std::optional<EncoderSpecification> encoderSpecification;

    bool operator==(const CompressionSessionRequest&) const = default;
};

struct EncodeFrameOptions {
    bool forceKeyFrame = false;
    // The picture starts the stream on a new link (another receiver): an encoder that paces its
    // rate changes by what the link did keeps nothing of the last one, and takes the rate set now
    // with this picture, a keyframe.
    bool newLink = false;

    bool operator==(const EncodeFrameOptions&) const = default;
};

class CompressionSession {
public:
    virtual ~CompressionSession() = default;

    // Sets one property. Before prepareToEncodeFrames() the value is kept for the encoder's
    // start; afterwards only what the running encoder can change is accepted, anything else
    // answers compressionPropertyNotSupported.
    virtual CompressionStatus setProperty(CompressionPropertyKey key,
                                          const CompressionPropertyValue& value) = 0;

    // Starts the encoder with the properties set so far. The first encode does it otherwise.
    virtual CompressionStatus prepareToEncodeFrames() = 0;

    // Encodes one picture. A picture that shares its pixels with the one before it is the same
    // picture (whoever fills a picture does so before handing it on), which an implementation
    // may code with less work. Success means the picture was taken; `handler` is then called once
    // for it, on the session's output thread, with the encoded sample (or with no sample when
    // the encoder dropped the picture). A failure status means the handler is never called.
    virtual CompressionStatus encodeFrame(const PixelBuffer& picture, SampleTime presentationTime,
                                          SampleTime duration,
                                          std::optional<EncodeFrameOptions> options,
                                          CompressionOutputHandler handler) = 0;

    // Ends the session: later calls answer compressionInvalidSession and no handler is called
    // any more. The encoder is released at once, or when the call in flight returns.
    virtual void invalidate() = 0;

    // What the last failed call failed with, in this platform's words (the encoder's own error
    // text); empty when there is nothing more to say than the status.
    virtual std::string failureText() const { return {}; }
};

struct CompressionSessionCreation {
    CompressionStatus status = compressionSuccess;
    // Present exactly when the status is success.
    std::shared_ptr<CompressionSession> session;
    // Otherwise what failed, in this platform's words ("no VAAPI render node …"); may be empty.
    std::string failure;
};

class CompressionSessionCreator {
public:
    virtual ~CompressionSessionCreator() = default;
    virtual CompressionSessionCreation createSession(const CompressionSessionRequest& request) = 0;
};

} // namespace orvane::platform
