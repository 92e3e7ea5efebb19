#pragma once

#include "Orvane/pipeline/CompressionSessionFactory.hpp"
#include "Orvane/pipeline/EncoderCapabilities.hpp"
#include "Orvane/pipeline/EncoderHangBudget.hpp"
#include "Orvane/pipeline/EncoderHangLimits.hpp"
#include "Orvane/pipeline/EncoderHangWatchdog.hpp"
#include "Orvane/shared/VideoMode.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

// The parameters of one encoder generation, built by the encode controller. The callbacks run
// on the thread where their event is found (the output thread, the pacer queue, the watchdog
// queue), without a hop.
struct EncoderInstance {
    // Stamped on every packet and printed in the log lines.
    std::uint64_t generation = 0;
    // Present for a generation that encodes a mode planned for the tablet.
    std::optional<VideoMode> plannedMode;
    // The planned mode did not hold: keyframe parameter sets that depart from it, or no output
    // under continuous capture. Once per generation and cause.
    std::function<void(const std::string& reason)> onPlannedModeFailure;
    CompressionSessionFactory sessionFactory;
    // What this machine's encoders were measured to serve: the setups tried are only those that
    // can serve the generation. None: every setup of the lists is tried.
    std::shared_ptr<const EncoderCapabilities> capabilities;
    EncoderHangLimits hangLimits;
    // The process's count of abandoned encoders; a generation adds itself when it hangs.
    std::shared_ptr<EncoderHangBudget> hangBudget;
    // A hang after the start had returned (one during the start fails the start instead).
    std::function<void(EncoderHangReport)> onHang;
};

} // namespace orvane
