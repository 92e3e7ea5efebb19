#pragma once

#include "Orvane/pipeline/KeyframeCadence.hpp"
#include "Orvane/pipeline/TuningProfile.hpp"
#include "Orvane/shared/EncodeMode.hpp"
#include "Orvane/shared/VideoCodec.hpp"
#include "Platform/system/UserDefaults.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane {

// The running encoder generation as the tuning drives it.
class TunableEncoder {
public:
    virtual ~TunableEncoder() = default;
    // Whether the encoder follows the packet sink's bit-rate and frame-rate targets; set under
    // the encoder's lock.
    virtual void setAdaptiveEnabled(bool enabled) = 0;
    // A rate that holds regardless of the sink's targets.
    virtual void setFixedRate(std::int64_t bitsPerSecond, int framesPerSecond) = 0;
    virtual void setKeyframeCadence(KeyframeCadence cadence) = 0;
};

// What the tuning is applied to: the encode controller, which passes the encode mode on to its
// packet sink, and its running encoder generation.
class TuningTarget {
public:
    virtual ~TuningTarget() = default;
    virtual void setEncodeMode(EncodeMode mode, double pinnedBitrateMbps) = 0;
    // None while no encoder runs.
    virtual TunableEncoder* runningEncoder() = 0;
};

// How a running encoder generation is driven: the sink's adaptation mode, whether the encoder
// follows the sink, the pinned bit rate, the frame rate used when it does not, and the keyframe
// cadence. Both link profiles carry the same values; nothing of it is stored.
struct TuningStore {
    enum class KeyframePolicy { followClient, alwaysOnDemand, alwaysPeriodic };

    VideoCodec codec = VideoCodec::hevc;
    EncodeMode encodeMode = EncodeMode::adaptive;
    bool adaptive = true;
    double bitrateMbps = 12.0;
    double fps = 60.0;
    KeyframePolicy keyframePolicy = KeyframePolicy::followClient;
    double keyframeSeconds = 2.0;

    bool operator==(const TuningStore&) const = default;

    static constexpr std::string_view purgeMarkerKey = "purgedLegacyTuningOverrides.v1";

    static TuningStore load(TuningProfile profile);

    // Main thread. The tuning's codec is not used here.
    void apply(TuningTarget& controller, bool clientRequestsKeyframes) const;

    // The cadence the policy gives for a tablet that does or does not request keyframes.
    KeyframeCadence keyframeCadence(bool clientRequestsKeyframes) const;

    // Once per installation: removes the overrides of earlier versions ("tuning." keys and the
    // tuning window's saved frame), which nothing reads any more.
    static void purgeLegacyOverrides(platform::UserDefaults& defaults);
};

// "followClient", "alwaysOnDemand" or "alwaysPeriodic".
std::string_view keyframePolicyText(TuningStore::KeyframePolicy policy) noexcept;
std::optional<TuningStore::KeyframePolicy> keyframePolicyFromText(std::string_view text) noexcept;

} // namespace orvane
