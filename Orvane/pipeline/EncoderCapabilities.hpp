#pragma once

// What this machine's encoders can do, as measured: whether the hardware setups of a codec open
// at all, and how many frames a second the software encoder of a codec sustains at each ladder
// size. Planned generations list only the setups that can serve their mode, and the planner
// leaves out the modes that no setup serves, so no session walks setups known to fail.
//
// The measurement is made once per process, off the main thread, by an injected probe: the real
// one opens the encoders and times a few pictures per size; tests give a table.

#include "Orvane/pipeline/CompressionSessionFactory.hpp"
#include "Orvane/pipeline/EncoderSessionAttempt.hpp"
#include "Orvane/shared/PixelSize.hpp"
#include "Orvane/shared/VideoCodec.hpp"
#include "Orvane/shared/VideoMode.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// A B,G,R,X picture that changes everywhere from one `frame` to the next, so that an encoder has
// the work of a screen in full motion: what the probe times, and the benchmarks encode.
platform::PixelBuffer movingPicture(int frame, int width, int height);

struct CodecEncoders {
    // The lowLatency and hardware setups open (a hardware encoder exists for the codec).
    bool hardwareOpens = false;
    // Why they do not, for the log.
    std::string hardwareFailure;
    // Frames a second the software encoder sustains at each ladder size (either shape), 0 where
    // it does not open.
    std::array<double, 8> softwareFramesPerSecond{};
    // Why it did not open, at the largest size where it failed.
    std::string softwareFailure;

    bool operator==(const CodecEncoders&) const = default;
};

struct EncoderCapabilities {
    CodecEncoders h264;
    CodecEncoders hevc;

    bool operator==(const EncoderCapabilities&) const = default;

    const CodecEncoders& of(VideoCodec codec) const {
        return codec == VideoCodec::hevc ? hevc : h264;
    }
    // The software encoder of the codec sustains the ladder size at the frame rate.
    bool softwareServes(VideoCodec codec, int ladderIndex, int frameRate) const;
    // Some setup of the mode's codec can encode the mode: the hardware encoder, or the software
    // one at the mode's size and rate.
    bool serves(const VideoMode& mode) const;
    // One line per codec for the log: what opens and the software rates per size.
    std::string description() const;
};

// The setups of a planned generation on a measured machine: the hardware ones where they open,
// then the software encoder of the plan's codec where it sustains the plan's size and rate.
std::vector<EncoderSessionAttempt> plannedAttemptList(const VideoMode& mode,
                                                      const EncoderCapabilities& capabilities);
// The setups of a generation without a plan on a measured machine: the legacy list without the
// hardware setups that do not open.
std::vector<EncoderSessionAttempt> legacyAttemptList(VideoCodec requested,
                                                     const EncoderCapabilities& capabilities);

// How the real probe measures.
struct EncoderProbeOptions {
    // Pictures encoded before timing starts (the encoders' first pictures are slow) and timed.
    int warmUpPictures = 2;
    int timedPictures = 6;
    // Once a size sustains this rate, the smaller sizes are taken to sustain it too.
    double enoughFramesPerSecond = 60;
    // Microseconds of a steady clock.
    std::function<std::uint64_t()> nowMicros;
};

// Opens the hardware setups of each codec once and times the software encoders through
// `factory`, largest size first, with the settings of a planned generation. Blocks for a few
// seconds at most: run it off the main thread.
EncoderCapabilities measureEncoders(const CompressionSessionFactory& factory,
                                    EncoderProbeOptions options = {});

// The measurement, made once per process and shared by every user.
class EncoderCapabilitiesProbe {
public:
    using Measure = std::function<EncoderCapabilities()>;

    // `measure` runs once, on a background thread, when measure() is first awaited.
    EncoderCapabilitiesProbe(platform::Runtime& runtime, Measure measure);

    // The real probe of this machine's encoders (libavcodec), measured once per process
    // however many probes use it.
    static Measure thisMachine();

    // Main thread. Resumes once the capabilities are known; never fails (a probe that throws
    // leaves the capabilities unknown, and the lists as they are without them).
    QCoro::Task<void> measure();
    // None until measured.
    std::shared_ptr<const EncoderCapabilities> capabilities() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orvane
