#pragma once

#include "Orvane/pipeline/ModeEncoding.hpp"
#include "Orvane/pipeline/TuningProfile.hpp"
#include "Orvane/pipeline/TuningStore.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvane {

// The encode controller as the stream host drives it: the generations the reconciler starts
// and stops, the tuning of the connected tablet's link, the hang budget of this run and the
// encoder's failure and hang reports. Main thread only, except where a line says otherwise.
class StreamEncoding : public ModeEncoding, public TuningTarget {
public:
    // Called on the encoder's own threads.
    using FailureHandler = std::function<void(std::uint64_t generation, std::string reason)>;
    using HangHandler = std::function<void(std::uint64_t generation)>;

    // Whether an encoder generation exists now.
    virtual bool hasEncoder() const = 0;
    // Encoders abandoned after a hang in this run.
    virtual std::uint64_t abandonedEncoders() const = 0;
    // The connected tablet's link profile and keyframe wish; none once it is gone.
    virtual void setCurrentClient(std::optional<TuningProfile> profile, bool requestsKeyframes) = 0;
    virtual void setEventHandlers(FailureHandler onFailure, HangHandler onHang) = 0;
};

} // namespace orvane
