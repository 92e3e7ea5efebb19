/*
 * Applies tuning values to a controller and its running encoder, and converts keyframe policies to
 * and from text. Applying sets the encode mode first, then the adaptive switch or a fixed rate,
 * and the keyframe cadence last. The encoder pointer is tested before use, so without a running
 * encoder only the mode and bit rate reach the controller. A separate one-time purge removes old
 * override keys from the user defaults.
 */
#include "Orvane/pipeline/TuningStore.hpp"

#include <cmath>
#include <string>

namespace orvane {

std::string_view keyframePolicyText(TuningStore::KeyframePolicy policy) noexcept {
    using Policy = TuningStore::KeyframePolicy;
    switch (policy) {
    case Policy::followClient:
        return "followClient";
    case Policy::alwaysOnDemand:
        return "alwaysOnDemand";
    case Policy::alwaysPeriodic:
        return "alwaysPeriodic";
    }
    return "followClient";
}

// Matches against the texts the function above writes; an unknown text gives nullopt, not a
// default policy.
std::optional<TuningStore::KeyframePolicy> keyframePolicyFromText(std::string_view text) noexcept {
    using Policy = TuningStore::KeyframePolicy;
    for (const auto policy :
         {Policy::followClient, Policy::alwaysOnDemand, Policy::alwaysPeriodic}) {
        if (keyframePolicyText(policy) == text) {
            return policy;
        }
    }
    return std::nullopt;
}

TuningStore TuningStore::load(TuningProfile) {
    return TuningStore{};
}

KeyframeCadence TuningStore::keyframeCadence(bool clientRequestsKeyframes) const {
    switch (keyframePolicy) {
    case KeyframePolicy::followClient:
        if (clientRequestsKeyframes) {
            return OnDemandKeyframes{};
        }
        // A client that cannot request keyframes gets them on a timer instead.
        return PeriodicKeyframes{keyframeSeconds};
    case KeyframePolicy::alwaysOnDemand:
        return OnDemandKeyframes{};
    case KeyframePolicy::alwaysPeriodic:
        return PeriodicKeyframes{keyframeSeconds};
    }
    return PeriodicKeyframes{keyframeSeconds};
}

void TuningStore::apply(TuningTarget& controller, bool clientRequestsKeyframes) const {
    controller.setEncodeMode(encodeMode, bitrateMbps);
    if (encodeMode == EncodeMode::pinnedBitrateAdaptiveFps) {
        // The frame rate still follows the link under a pinned bit rate.
        if (auto* encoder = controller.runningEncoder()) {
            encoder->setAdaptiveEnabled(true);
        }
    } else {
        if (auto* encoder = controller.runningEncoder()) {
            encoder->setAdaptiveEnabled(adaptive);
        }
        if (!adaptive) {
            // Fractions are cut off, not rounded: 59.94 becomes 59. The bit rate goes from
            // megabits to bits, so 12.5 becomes 12,500,000.
            const auto framesPerSecond = static_cast<int>(std::trunc(fps));
            if (auto* encoder = controller.runningEncoder()) {
                encoder->setFixedRate(static_cast<std::int64_t>(std::trunc(bitrateMbps * 1e6)),
                                      framesPerSecond);
            }
        }
    }
    if (auto* encoder = controller.runningEncoder()) {
        encoder->setKeyframeCadence(keyframeCadence(clientRequestsKeyframes));
    }
}

void TuningStore::purgeLegacyOverrides(platform::UserDefaults& defaults) {
    const std::string marker(purgeMarkerKey);
    // The marker makes the purge run once, so keys under the same prefix that are written later
    // survive further calls.
    if (defaults.boolean(marker)) {
        return;
    }
    for (const auto& key : defaults.keys()) {
        if (key.starts_with("tuning.") || key == "NSWindow Frame tuning") {
            defaults.remove(key);
        }
    }
    // Set only after the loop, so a purge cut short before this point runs again next time.
    defaults.setBool(marker, true);
}

} // namespace orvane
