#pragma once

// What this machine's encoders can do, as measured: whether the hardware setups of a codec open
// at all, and how many frames a second the software encoder of a codec sustains at each ladder
// size. Planned generations list only the setups that can serve their mode, and the planner
// prefers the modes that a setup sustains, so no session walks setups known to fail.
//
// The figures come from a measurement that encodes as a session does (EncoderCapabilitiesProbe
// runs it in a child process and keeps its result); until one is known, provisional figures
// that any machine this runs on manages stand in.

#include "Orvane/pipeline/CompressionSessionFactory.hpp"
#include "Orvane/pipeline/EncoderSessionAttempt.hpp"
#include "Orvane/shared/PixelSize.hpp"
#include "Orvane/shared/VideoCodec.hpp"
#include "Orvane/shared/VideoMode.hpp"
#include "Platform/video/PixelBuffer.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// A B,G,R,X picture that changes everywhere from one `frame` to the next, so that an encoder has
// the work of a screen in full motion: what the benchmarks encode.
platform::PixelBuffer movingPicture(int frame, int width, int height);

// A B,G,R,X picture like a busy desktop: a wallpaper, a menu bar and windows of text, where from
// one `frame` to the next one window's document scrolls and another window is dragged across.
// What the measurement encodes: the work a session has while someone uses the display.
platform::PixelBuffer desktopPicture(int frame, int width, int height);

// Rates that never rise with the size: a size is given at most the rate of every smaller size
// that opens (index 0 is the largest). Sizes that do not open (0) stay 0.
void keepRatesFalling(std::array<double, 8>& rates);

// The bounds of a sustained rate. Below the lower one a picture takes longer than a whole
// measurement may; above the upper one a rate says no more than that the size is fast, and the
// measurement keeps no more.
inline constexpr double minimumFramesPerSecond = 0.01;
inline constexpr double maximumFramesPerSecond = 500;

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
    // Not measured on this machine: the figures any machine this runs on manages.
    bool provisional = false;

    // What is known before a measurement: the hardware setups of a codec are tried where its
    // hardware encoder opens; the software encoders open at every size and sustain H.264 at 30
    // frames a second up to 1920×1200 and at 60 up to 1440×900, HEVC at 30 up to 1280×800 and
    // at 60 at 640×400. A tablet that plays only more is still served, at the rate the encoder
    // manages.
    static EncoderCapabilities provisionalFigures(bool h264HardwareOpens, bool hevcHardwareOpens);
    static EncoderCapabilities provisionalFigures(bool hardwareOpens) {
        return provisionalFigures(hardwareOpens, hardwareOpens);
    }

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

// Why figures cannot be a measurement of a machine: a rate that is not finite or outside the
// bounds above (0 stands for a size that does not open, and then the codec says why), rates
// that rise as the size falls, or no encoder that works at all (no hardware, and no software
// rate of a picture a second anywhere). None when they can.
std::optional<std::string> figuresOutOfBounds(const EncoderCapabilities& capabilities);

// The figures as the measurement's child writes them and the cache keeps them.
nlohmann::json capabilitiesJson(const EncoderCapabilities& capabilities);
// None when the value is not such figures (a missing field, a rate that is not a number of at
// least 0, not eight of them).
std::optional<EncoderCapabilities> capabilitiesFromJson(const nlohmann::json& value);

// The setups of a planned generation on a measured machine: the hardware ones where they open,
// then the software encoder of the plan's codec where it sustains the plan's size and rate.
std::vector<EncoderSessionAttempt> plannedAttemptList(const VideoMode& mode,
                                                      const EncoderCapabilities& capabilities);
// The setups of a generation without a plan on a measured machine: the legacy list without the
// hardware setups that do not open.
std::vector<EncoderSessionAttempt> legacyAttemptList(VideoCodec requested,
                                                     const EncoderCapabilities& capabilities);

// How the measurement runs at each size.
struct EncoderProbeOptions {
    // Pictures encoded before timing starts (an encoder's first pictures are slow, its threads
    // start).
    int warmUpPictures = 5;
    // The timed run: at least this many pictures and this long, so that the encoder's threads
    // are in flight, and no longer than the limit at a size that is very slow.
    int minimumTimedPictures = 20;
    std::uint64_t minimumTimedMicros = 500'000;
    std::uint64_t maximumTimedMicros = 2'000'000;
    // Distinct pictures cycled through.
    int pictureCycle = 4;
    // Once a size sustains this rate, the smaller sizes are taken to sustain it too.
    double enoughFramesPerSecond = 60;
    // Microseconds of a steady clock.
    std::function<std::uint64_t()> nowMicros;
    // Makes the pictures; desktopPicture when absent.
    std::function<platform::PixelBuffer(int frame, int width, int height)> picture;
    // Called whenever the measurement has got on: an encoder opened or refused, a picture
    // encoded. The measuring child ends itself when it stops being called.
    std::function<void()> progress;
};

// Whether the hardware setups of `codec` open through `factory` (one session at 1280×800, made
// and invalidated); the reason in `failure` when they do not.
bool hardwareEncoderOpens(const CompressionSessionFactory& factory, VideoCodec codec,
                          std::string* failure = nullptr);

// Opens the hardware setups of each codec once and times the software encoders through
// `factory`, largest size first, with the settings of a planned generation at 60 frames a
// second, feeding each a desktop in motion as fast as it takes the pictures. The rates are
// then kept falling with size and at most maximumFramesPerSecond. Blocks for seconds: the probe
// runs it in a child process.
EncoderCapabilities measureEncoders(const CompressionSessionFactory& factory,
                                    EncoderProbeOptions options = {});

} // namespace orvane
