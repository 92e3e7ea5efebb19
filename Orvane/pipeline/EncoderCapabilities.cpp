#include "Orvane/pipeline/EncoderCapabilities.hpp"

#include "Orvane/pipeline/EncoderSetups.hpp"
#include "OrvaneTransport/VideoLadder.hpp"
#include "Platform/system/Log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

namespace orvane {
namespace {

const platform::Logger& capabilitiesLog() {
    static const platform::Logger log{"EncoderCapabilities"};
    return log;
}

constexpr std::array<VideoCodec, 2> codecs{VideoCodec::h264, VideoCodec::hevc};

PixelSize ladderSize(std::size_t index) {
    const auto& rung = transport::VideoLadder::sizes[index];
    return {rung.width, rung.height};
}

// The settings of a planned generation at 60 frames a second, which the probe times.
EncoderSessionSettings probeSettings(VideoCodec codec) {
    const platform::ProfileLevel profile =
        codec == VideoCodec::hevc ? platform::ProfileLevel{platform::CodecProfile::hevcMain, 0}
                                  : platform::ProfileLevel{platform::CodecProfile::h264High, 0};
    return {profile, 4'500'000, 60, 24'000'000};
}

std::uint64_t steadyMicros() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Frames a second of the software encoder at one size; 0 with the reason when it does not
// open or refuses a picture.
std::pair<double, std::string> timeSoftware(const CompressionSessionFactory& factory,
                                            VideoCodec codec, PixelSize size,
                                            const EncoderProbeOptions& options) {
    auto made =
        factory.makeSession({codec, EncoderSessionMode::software}, size, probeSettings(codec));
    auto* session = std::get_if<std::shared_ptr<platform::CompressionSession>>(&made);
    if (!session || !*session) {
        const auto* failure = std::get_if<SessionSetupFailure>(&made);
        return {0, failure ? failure->description : "no session"};
    }
    const int width = static_cast<int>(size.width);
    const int height = static_cast<int>(size.height);
    std::array<platform::PixelBuffer, 3> pictures{movingPicture(0, width, height),
                                                  movingPicture(1, width, height),
                                                  movingPicture(2, width, height)};
    const int total = options.warmUpPictures + options.timedPictures;
    std::uint64_t start = options.nowMicros();
    for (int index = 0; index < total; ++index) {
        if (index == options.warmUpPictures) {
            start = options.nowMicros();
        }
        const auto time = platform::SampleTime::make(index * 16'667, 1'000'000);
        const auto status = (*session)->encodeFrame(
            pictures[static_cast<std::size_t>(index) % pictures.size()], time,
            platform::SampleTime::make(16'667, 1'000'000), std::nullopt, {});
        if (status != platform::compressionSuccess) {
            (*session)->invalidate();
            return {0, "encoding a picture failed (status " + std::to_string(status) + ")"};
        }
    }
    const std::uint64_t elapsed = std::max<std::uint64_t>(options.nowMicros() - start, 1);
    (*session)->invalidate();
    return {options.timedPictures * 1e6 / static_cast<double>(elapsed), {}};
}

std::string sizeText(std::size_t index) {
    return ladderSize(index).description();
}

} // namespace

platform::PixelBuffer movingPicture(int frame, int width, int height) {
    auto picture = platform::PixelBuffer::allocate(width, height);
    for (int y = 0; y < height; ++y) {
        auto* row =
            picture.mutableBaseAddress() + static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow();
        for (int x = 0; x < width; ++x) {
            row[x * 4 + 0] = static_cast<std::uint8_t>(x + frame * 5);
            row[x * 4 + 1] = static_cast<std::uint8_t>(y * 3 + frame);
            row[x * 4 + 2] = static_cast<std::uint8_t>((x ^ y) + frame * 2);
            row[x * 4 + 3] = 0;
        }
    }
    return picture;
}

bool EncoderCapabilities::softwareServes(VideoCodec codec, int ladderIndex, int frameRate) const {
    const auto& rates = of(codec).softwareFramesPerSecond;
    if (ladderIndex < 0 || static_cast<std::size_t>(ladderIndex) >= rates.size()) {
        return false;
    }
    const double sustained = rates[static_cast<std::size_t>(ladderIndex)];
    return sustained > 0 && sustained >= frameRate;
}

bool EncoderCapabilities::serves(const VideoMode& mode) const {
    return of(mode.codec).hardwareOpens ||
           softwareServes(mode.codec, mode.ladderIndex, mode.frameRate);
}

std::string EncoderCapabilities::description() const {
    std::string text;
    for (const VideoCodec codec : codecs) {
        const CodecEncoders& encoders = of(codec);
        if (!text.empty()) {
            text += "; ";
        }
        text += videoCodecText(codec);
        text += encoders.hardwareOpens ? ": hardware" : ": no hardware";
        if (!encoders.hardwareOpens && !encoders.hardwareFailure.empty()) {
            text += " (" + encoders.hardwareFailure + ")";
        }
        text += ", software frames a second";
        for (std::size_t index = 0; index < encoders.softwareFramesPerSecond.size(); ++index) {
            char rate[32];
            std::snprintf(rate, sizeof rate, " %.0f", encoders.softwareFramesPerSecond[index]);
            text += (index == 0 ? " " : ", ") + sizeText(index) + rate;
        }
        if (!encoders.softwareFailure.empty()) {
            text += " (" + encoders.softwareFailure + ")";
        }
    }
    return text;
}

std::vector<EncoderSessionAttempt> plannedAttemptList(const VideoMode& mode,
                                                      const EncoderCapabilities& capabilities) {
    std::vector<EncoderSessionAttempt> attempts;
    if (capabilities.of(mode.codec).hardwareOpens) {
        attempts.push_back({mode.codec, EncoderSessionMode::lowLatency});
        attempts.push_back({mode.codec, EncoderSessionMode::hardware});
    }
    // Where it opens at all: planning already left out the rates it does not sustain, unless
    // nothing else was left to the tablet.
    if (capabilities.softwareServes(mode.codec, mode.ladderIndex, 1)) {
        attempts.push_back({mode.codec, EncoderSessionMode::software});
    }
    return attempts;
}

std::vector<EncoderSessionAttempt> legacyAttemptList(VideoCodec requested,
                                                     const EncoderCapabilities& capabilities) {
    std::vector<EncoderSessionAttempt> attempts;
    for (const auto& attempt : legacyAttemptList(requested)) {
        if (attempt.mode == EncoderSessionMode::software ||
            capabilities.of(attempt.codec).hardwareOpens) {
            attempts.push_back(attempt);
        }
    }
    return attempts;
}

EncoderCapabilities measureEncoders(const CompressionSessionFactory& factory,
                                    EncoderProbeOptions options) {
    if (!options.nowMicros) {
        options.nowMicros = steadyMicros;
    }
    EncoderCapabilities capabilities;
    for (const VideoCodec codec : codecs) {
        CodecEncoders& encoders = codec == VideoCodec::hevc ? capabilities.hevc : capabilities.h264;
        auto hardware = factory.makeSession({codec, EncoderSessionMode::hardware}, ladderSize(5),
                                            probeSettings(codec));
        if (auto* session = std::get_if<std::shared_ptr<platform::CompressionSession>>(&hardware);
            session && *session) {
            encoders.hardwareOpens = true;
            (*session)->invalidate();
        } else if (const auto* failure = std::get_if<SessionSetupFailure>(&hardware)) {
            encoders.hardwareFailure = failure->description;
        }

        auto& rates = encoders.softwareFramesPerSecond;
        for (std::size_t index = 0; index < rates.size(); ++index) {
            auto [rate, failure] = timeSoftware(factory, codec, ladderSize(index), options);
            rates[index] = rate;
            if (rate == 0 && encoders.softwareFailure.empty()) {
                encoders.softwareFailure = sizeText(index) + ": " + failure;
            }
            // A smaller picture is no slower to encode.
            if (rate >= options.enoughFramesPerSecond) {
                std::fill(rates.begin() + static_cast<std::ptrdiff_t>(index) + 1, rates.end(),
                          rate);
                break;
            }
        }
    }
    return capabilities;
}

// ---- The probe ---------------------------------------------------------------------------

struct EncoderCapabilitiesProbe::State {
    State(platform::Runtime& r, Measure m)
        : runtime(r)
        , measure(std::move(m)) {}

    platform::Runtime& runtime;
    Measure measure;
    std::optional<platform::Completion<void>> measuring;
    mutable std::mutex mutex;
    std::shared_ptr<const EncoderCapabilities> capabilities;
};

EncoderCapabilitiesProbe::EncoderCapabilitiesProbe(platform::Runtime& runtime, Measure measure)
    : state_(std::make_shared<State>(runtime, std::move(measure))) {}

EncoderCapabilitiesProbe::Measure EncoderCapabilitiesProbe::thisMachine() {
    return [] {
        static std::once_flag once;
        static EncoderCapabilities measured;
        std::call_once(once, [] {
            const auto start = steadyMicros();
            measured = measureEncoders(CompressionSessionFactory::standard());
            capabilitiesLog().notice("encoders measured in %{public}d ms: %{public}s",
                                     static_cast<int>((steadyMicros() - start) / 1000),
                                     measured.description());
        });
        return measured;
    };
}

QCoro::Task<void> EncoderCapabilitiesProbe::measure() {
    const auto state = state_;
    if (!state->measuring) {
        std::function<void()> work = [state] {
            try {
                auto measured = std::make_shared<const EncoderCapabilities>(state->measure());
                std::lock_guard lock(state->mutex);
                state->capabilities = std::move(measured);
            } catch (const std::exception& error) {
                capabilitiesLog().error("the encoders could not be measured: %{public}s",
                                        error.what());
            }
        };
        state->measuring =
            state->runtime.runInBackground<void>(platform::QualityOfService::utility, work);
    }
    const platform::Completion<void> measuring = *state->measuring;
    co_await measuring;
}

std::shared_ptr<const EncoderCapabilities> EncoderCapabilitiesProbe::capabilities() const {
    std::lock_guard lock(state_->mutex);
    return state_->capabilities;
}

} // namespace orvane
