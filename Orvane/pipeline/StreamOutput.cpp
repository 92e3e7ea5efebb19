#include "Orvane/pipeline/StreamOutput.hpp"

namespace orvane {

namespace {

// Host clock ticks in microseconds; 0 for a time that is not a number of ticks.
std::uint64_t displayMicros(const platform::CaptureAttachment& attachment) {
    const auto found = attachment.find(platform::displayTimeKey);
    if (found == attachment.end()) {
        return 0;
    }
    std::uint64_t ticks = 0;
    if (const auto* whole = std::get_if<std::int64_t>(&found->second)) {
        ticks = *whole > 0 ? static_cast<std::uint64_t>(*whole) : 0;
    } else if (const auto* real = std::get_if<double>(&found->second)) {
        ticks = *real > 0 && *real < 1.8e19 ? static_cast<std::uint64_t>(*real) : 0;
    } else {
        return 0;
    }
    // Read once per process, as the platform's timebase never changes.
    static const platform::HostTimebase timebase = platform::hostTimebase();
    if (timebase.denominator == 0) {
        return 0;
    }
    // Split so that ticks × numerator cannot overflow.
    const std::uint64_t nanos =
        ticks / timebase.denominator * timebase.numerator +
        ticks % timebase.denominator * timebase.numerator / timebase.denominator;
    return nanos / 1000;
}

} // namespace

StreamOutput::StreamOutput(platform::Runtime& runtime, std::shared_ptr<FrameSink> sink,
                           StopCallback onStop)
    : runtime_(runtime)
    , sink_(std::move(sink))
    , onStop_(std::move(onStop)) {}

void StreamOutput::didOutputSample(const platform::CaptureSample& sample,
                                   platform::CaptureOutputType type) {
    if (type != platform::CaptureOutputType::screen || !sample.valid) {
        return;
    }
    if (!sample.attachments || sample.attachments->empty()) {
        return;
    }
    const auto& attachment = sample.attachments->front();
    const auto status = attachment.find(platform::frameStatusKey);
    if (status == attachment.end()) {
        return;
    }
    const auto* code = std::get_if<std::int64_t>(&status->second);
    if (!code || *code != static_cast<std::int64_t>(platform::FrameStatus::complete)) {
        return;
    }
    if (!sample.imageBuffer || sample.imageBuffer->empty()) {
        return;
    }
    const auto& picture = *sample.imageBuffer;
    CapturedFrame frame;
    frame.pixelBuffer = picture;
    frame.width = picture.width();
    frame.height = picture.height();
    frame.pixelFormat = picture.pixelFormat();
    frame.presentationTime =
        MediaTime::make(sample.presentationTime.value, sample.presentationTime.timescale);
    frame.displayWallClockMicros = displayMicros(attachment);
    // The frame was captured when capture read its pixels, which it gives as the display time;
    // the scaling and conversion after that, and the way here, are the host's own work. A
    // sample without that time (or with one ahead of the clock) was captured now.
    const std::uint64_t now = runtime_.mediaMicros();
    frame.captureWallClockMicros =
        frame.displayWallClockMicros > 0 && frame.displayWallClockMicros <= now
            ? frame.displayWallClockMicros
            : now;
    sink_->submit(std::move(frame));
}

void StreamOutput::didStopWithError(const platform::CaptureStreamError& error) {
    if (onStop_) {
        onStop_(error);
    }
}

} // namespace orvane
