/*
 * Turns one setup attempt into a compression session that is ready for frames, or into a text that
 * says which step failed. The factory's closure creates the session, has its properties written
 * and prepares it, and the first fatal problem ends the attempt. Whether a refused rate property
 * is fatal depends on the settings: it is when they carry a peak bit rate. The smaller rate and
 * cadence functions work on any session, so they also serve one that is already encoding.
 */
#include "Orvane/pipeline/CompressionSessionFactory.hpp"

#include "Orvane/pipeline/EncoderSetups.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/video/LibavCompressionSession.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace orvane {
namespace {

using platform::CompressionPropertyKey;
using platform::CompressionPropertyValue;
using platform::compressionSuccess;

// A function-local static is built on first use, so logging does not depend on the order in which
// globals are initialized, and C++ makes that first use thread-safe.
const platform::Logger& encoderLog() {
    static const platform::Logger log{"H264Encoder"};
    return log;
}

// The setup's own text, then what the platform says failed, when it says anything.
std::string statusText(const char* call, platform::CompressionStatus status,
                       const std::string& failure) {
    std::string text = std::string(call) + " failed (status " + std::to_string(status) + ")";
    if (!failure.empty()) {
        text += ": " + failure;
    }
    return text;
}

} // namespace

// A refusal is logged quietly because most writes here are optional. Callers for whom it matters,
// such as the rate loop in configureSession and applyKeyframeCadence, look at the returned status.
platform::CompressionStatus setSessionProperty(platform::CompressionSession& session,
                                               CompressionPropertyKey key,
                                               const CompressionPropertyValue& value) {
    const auto status = session.setProperty(key, value);
    if (status != compressionSuccess) {
        encoderLog().debug("VTSessionSetProperty(%{public}@) failed with status %{public}d",
                           platform::compressionPropertyKeyText(key), status);
    }
    return status;
}

// A quarter of the bits per second, taken as bytes, allows twice the average rate. At 20,000,000
// bits per second the limit is 5,000,000 bytes; a peak of 30,000,000 lowers it to 3,750,000. A bit
// rate of 3 divides down to 0 and is raised to 1.
std::int64_t dataRateLimitBytes(std::int64_t bitrate, std::optional<std::int64_t> peakBitrate) {
    std::int64_t limit = bitrate / 4;
    if (peakBitrate) {
        limit = std::min(limit, *peakBitrate / 8);
    }
    return std::max<std::int64_t>(limit, 1);
}

std::optional<std::string> configureSession(platform::CompressionSession& session,
                                            EncoderSessionMode mode,
                                            const EncoderSessionSettings& settings) {
    using Key = CompressionPropertyKey;
    // What these do not get, the encoder's defaults cover.
    setSessionProperty(session, Key::realTime, true);
    // Without reordering no frame has to wait for a later one, which would add delay.
    setSessionProperty(session, Key::allowFrameReordering, false);
    setSessionProperty(session, Key::prioritizeEncodingSpeedOverQuality, true);
    setSessionProperty(session, Key::maxFrameDelayCount, std::int64_t{1});

    // A planned generation promised the tablet this profile and rate: a session that refuses
    // them is not used.
    const bool strict = settings.peakBitrate.has_value();
    // The array order is the order of the writes, so the profile comes before the rates. It also
    // decides which refusal is reported: a strict session stops at the first one, any other still
    // tries all three.
    const std::array<std::pair<Key, CompressionPropertyValue>, 3> rates{{
        {Key::profileLevel, settings.profileLevel},
        {Key::averageBitRate, settings.bitrate},
        {Key::dataRateLimits,
         platform::DataRateLimit{dataRateLimitBytes(settings.bitrate, settings.peakBitrate), 1.0}},
    }};
    for (const auto& [key, value] : rates) {
        const auto status = setSessionProperty(session, key, value);
        if (status != compressionSuccess && strict) {
            return "required property " + std::string(platform::compressionPropertyKeyText(key)) +
                   " rejected (status " + std::to_string(status) + ")";
        }
    }

    // A refusal from here on does not fail the setup, not even for a planned generation: only the
    // three properties above are required.
    applyKeyframeCadence(session, PeriodicKeyframes{2.0}, mode, settings.frameRate);
    setSessionProperty(session, Key::expectedFrameRate, std::int64_t{settings.frameRate});
    // The base layer gets half the frames and 70 percent of the bits. At 60 frames and 20,000,000
    // bits per second that is 30 frames and 14,000,000 bits.
    if (mode == EncoderSessionMode::lowLatency) {
        setSessionProperty(session, Key::baseLayerFrameRateFraction, 0.5);
        setSessionProperty(session, Key::baseLayerBitRateFraction, 0.7);
    }
    return std::nullopt;
}

// The second write is made even when the first is refused, so that one log line can show both
// statuses. Nothing is returned: callers go on with the session whatever the outcome.
void applyKeyframeCadence(platform::CompressionSession& session, const KeyframeCadence& cadence,
                          EncoderSessionMode mode, std::int32_t frameRate) {
    const auto interval = keyframeIntervalSettings(cadence, frameRate, mode);
    const auto frames =
        setSessionProperty(session, CompressionPropertyKey::maxKeyFrameInterval, interval.frames);
    const auto duration = setSessionProperty(
        session, CompressionPropertyKey::maxKeyFrameIntervalDuration, interval.seconds);
    if (frames != compressionSuccess || duration != compressionSuccess) {
        encoderLog().error("keyframe cadence %{public}s not applied: MaxKeyFrameInterval status "
                           "%{public}d, MaxKeyFrameIntervalDuration status %{public}d",
                           keyframeCadenceText(cadence), frames, duration);
    }
}

// Mind the units: bitrate is in bits per second, limitBytes in bytes. The limit is taken as given,
// so it is up to the caller to derive it, as dataRateLimitBytes does.
void applyRate(platform::CompressionSession& session, std::int64_t bitrate,
               std::int64_t limitBytes) {
    setSessionProperty(session, CompressionPropertyKey::averageBitRate, bitrate);
    setSessionProperty(session, CompressionPropertyKey::dataRateLimits,
                       platform::DataRateLimit{limitBytes, 1.0});
}

// The closure owns the creator, which therefore lives as long as any copy of the returned factory.
CompressionSessionFactory
CompressionSessionFactory::standard(std::shared_ptr<platform::CompressionSessionCreator> creator) {
    return {[creator =
                 std::move(creator)](const EncoderSessionAttempt& attempt, PixelSize size,
                                     const EncoderSessionSettings& settings) -> SessionSetupResult {
        const platform::CompressionSessionRequest request{
            static_cast<std::int32_t>(size.width), static_cast<std::int32_t>(size.height),
            codecType(attempt.codec), encoderSpecification(attempt.mode)};
        auto created = creator->createSession(request);
        // A missing session counts as a failure even when the status says success, so the
        // dereference below always has an object.
        if (created.status != compressionSuccess || !created.session) {
            return SessionSetupFailure{
                statusText("VTCompressionSessionCreate", created.status, created.failure)};
        }
        auto& session = *created.session;
        if (auto failure = configureSession(session, attempt.mode, settings)) {
            session.invalidate();
            return SessionSetupFailure{std::move(*failure)};
        }
        // Preparing here turns an encoder that cannot get ready into a setup failure, instead of a
        // surprise at the first frame.
        if (const auto status = session.prepareToEncodeFrames(); status != compressionSuccess) {
            session.invalidate();
            return SessionSetupFailure{statusText("VTCompressionSessionPrepareToEncodeFrames",
                                                  status, session.failureText())};
        }
        // The move is written out because a member of a local is not moved from automatically on
        // return.
        return std::move(created.session);
    }};
}

CompressionSessionFactory CompressionSessionFactory::standard() {
    return standard(std::make_shared<platform::LibavCompressionSessionCreator>());
}

} // namespace orvane
