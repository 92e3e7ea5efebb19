#pragma once

// How a generation gets a compression session for one setup: create it, set its properties in
// a fixed order, prepare it. Also the property writes that a running generation makes (rates,
// keyframe cadence). Every property goes through one setter that logs a refusal at debug.

#include "Orvane/pipeline/EncoderSessionAttempt.hpp"
#include "Orvane/pipeline/KeyframeCadence.hpp"
#include "Orvane/shared/PixelSize.hpp"
#include "Platform/video/CompressionSession.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace orvane {

struct EncoderSessionSettings {
    platform::ProfileLevel profileLevel;
    // Bits per second.
    std::int64_t bitrate = 0;
    std::int32_t frameRate = 0;
    // Present exactly for planned generations, whose rate properties are then required.
    std::optional<std::int64_t> peakBitrate;

    bool operator==(const EncoderSessionSettings&) const = default;
};

// Why one setup could not be made.
struct SessionSetupFailure {
    std::string description;

    bool operator==(const SessionSetupFailure&) const = default;
};

using SessionSetupResult =
    std::variant<std::shared_ptr<platform::CompressionSession>, SessionSetupFailure>;

struct CompressionSessionFactory {
    std::function<SessionSetupResult(const EncoderSessionAttempt&, PixelSize,
                                     const EncoderSessionSettings&)>
        makeSession;

    // Creates through `creator`, configures and prepares; a session that fails after creation
    // is invalidated before the failure is returned.
    static CompressionSessionFactory
    standard(std::shared_ptr<platform::CompressionSessionCreator> creator);
    // The production factory: the libavcodec sessions.
    static CompressionSessionFactory standard();
};

// Sets one property; a status other than success is logged at debug and returned.
platform::CompressionStatus setSessionProperty(platform::CompressionSession& session,
                                               platform::CompressionPropertyKey key,
                                               const platform::CompressionPropertyValue& value);

// The data-rate limit in bytes per second: a quarter of the bit rate, at most the peak's bytes,
// and never below 1 (a limit of 0 would be refused or mean no limit at all).
std::int64_t dataRateLimitBytes(std::int64_t bitrate, std::optional<std::int64_t> peakBitrate);

// Sets a new session's properties in order. With a peak (planned generations) the rate
// properties are required and the first refusal is the failure text; without one every
// refusal is only logged.
std::optional<std::string> configureSession(platform::CompressionSession& session,
                                            EncoderSessionMode mode,
                                            const EncoderSessionSettings& settings);

// The key-frame interval in frames and its duration; a refusal is logged at error level.
void applyKeyframeCadence(platform::CompressionSession& session, const KeyframeCadence& cadence,
                          EncoderSessionMode mode, std::int32_t frameRate);

// The average bit rate and the data-rate limit over one second.
void applyRate(platform::CompressionSession& session, std::int64_t bitrate,
               std::int64_t limitBytes);

} // namespace orvane
