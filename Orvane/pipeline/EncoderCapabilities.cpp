/*
 * Finds out which encoders a machine has and how fast the software ones run, and turns the figures
 * into decisions. Measuring tries hardware once per codec, then feeds synthetic desktop pictures
 * to the software encoder from the largest ladder size down. The figures then filter the session
 * attempts, are checked for plausibility, and travel to JSON and back. Rates are indexed by ladder
 * position, 0 being the largest size, and a rate of 0 means that software encoding failed there.
 */
#include "Orvane/pipeline/EncoderCapabilities.hpp"

#include "Orvane/pipeline/EncoderSetups.hpp"
#include "OrvaneTransport/VideoLadder.hpp"
#include "Platform/system/Log.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

namespace orvane {
namespace {

// H.264 must stay first: the text form puts its separator in front of HEVC.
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

// A steady clock never runs backwards, so the unsigned subtraction that gives the elapsed time
// can't wrap around.
std::uint64_t steadyMicros() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Frames a second of the software encoder at one size, fed as fast as it takes pictures; 0 with
// the reason when it does not open or refuses a picture.
std::pair<double, std::string> timeSoftware(const CompressionSessionFactory& factory,
                                            VideoCodec codec, PixelSize size,
                                            const EncoderProbeOptions& options) {
    const int width = static_cast<int>(size.width);
    const int height = static_cast<int>(size.height);
    auto made =
        factory.makeSession({codec, EncoderSessionMode::software}, size, probeSettings(codec));
    options.progress();
    auto* session = std::get_if<std::shared_ptr<platform::CompressionSession>>(&made);
    // A factory that reports success but hands over a null session is treated as a refusal too.
    if (!session || !*session) {
        const auto* failure = std::get_if<SessionSetupFailure>(&made);
        return {0, failure ? failure->description : "no session"};
    }
    // Drawn before the clock starts, so that drawing isn't timed. There is at least one picture
    // even for a cycle of 0, as the index below is taken modulo their number.
    std::vector<platform::PixelBuffer> pictures;
    for (int frame = 0; frame < std::max(1, options.pictureCycle); ++frame) {
        pictures.push_back(options.picture(frame, width, height));
    }
    int index = 0;
    const auto encode = [&]() -> platform::CompressionStatus {
        // Times advance by one 60 Hz interval per picture, however fast pictures are really fed,
        // and the index runs on from warm-up into the timed part, so they keep rising. Picture 3
        // is stamped 50,001 µs.
        const auto time = platform::SampleTime::make(index * 16'667LL, 1'000'000);
        const auto& picture = pictures[static_cast<std::size_t>(index) % pictures.size()];
        ++index;
        const auto status = (*session)->encodeFrame(
            picture, time, platform::SampleTime::make(16'667, 1'000'000), std::nullopt, {});
        options.progress();
        return status;
    };
    // Closes the session on the failure path, so that no way out after opening leaves it running.
    const auto refused = [&](platform::CompressionStatus status) {
        (*session)->invalidate();
        return std::pair<double, std::string>{0, "encoding a picture failed (status " +
                                                     std::to_string(status) + ")"};
    };
    // The first pictures go in before the clock starts, which keeps start-up costs out of the
    // rate; a refusal here still counts as failure.
    for (int warm = 0; warm < options.warmUpPictures; ++warm) {
        if (const auto status = encode(); status != platform::compressionSuccess) {
            return refused(status);
        }
    }
    const std::uint64_t start = options.nowMicros();
    std::uint64_t elapsed = 0;
    int timed = 0;
    // Runs until both minimums are met, but the maximum wins over them, and at least one picture
    // is timed. With minimums of 30 pictures and 500,000 µs, a maximum of 2,000,000 µs and 100,000
    // µs a picture, it stops after 20 pictures, giving 10 frames a second.
    while ((timed < options.minimumTimedPictures || elapsed < options.minimumTimedMicros) &&
           (timed == 0 || elapsed < options.maximumTimedMicros)) {
        if (const auto status = encode(); status != platform::compressionSuccess) {
            return refused(status);
        }
        ++timed;
        elapsed = options.nowMicros() - start;
    }
    (*session)->invalidate();
    // The floor of 1 µs avoids dividing by zero when the clock did not advance.
    return {timed * 1e6 / static_cast<double>(std::max<std::uint64_t>(elapsed, 1)), {}};
}

std::string sizeText(std::size_t index) {
    return ladderSize(index).description();
}

} // namespace

// A test pattern in which every pixel differs from the frame before: the three colour bytes step
// by 5, 1 and 2 per frame and wrap at 256. It depends on the arguments alone, so the same frame
// number gives the same picture again.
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

namespace {

// Scrambles the bits so that neighbouring inputs give unrelated outputs. It has no state, which is
// what keeps a line's words the same from frame to frame, and unsigned overflow in the products is
// well defined.
std::uint32_t mix(std::uint32_t value) {
    value ^= value >> 16;
    value *= 0x7feb352dU;
    value ^= value >> 15;
    value *= 0x846ca68bU;
    value ^= value >> 16;
    return value;
}

// Covers x up to but not including x + width, and likewise for y. It may reach outside the picture
// until it is clipped.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Draws into a picture it only refers to, which must outlive it. Both drawing primitives clip
// first, so callers may pass rectangles that lie partly or wholly outside.
class Canvas {
public:
    explicit Canvas(platform::PixelBuffer& picture)
        : picture_(picture) {}

    void fill(Rect r, std::uint32_t rgb) {
        clip(r);
        for (int y = r.y; y < r.y + r.height; ++y) {
            auto* row = rowAt(y);
            for (int x = r.x; x < r.x + r.width; ++x) {
                put(row, x, rgb);
            }
        }
    }

    // Lines of word-like glyphs in `r`, the document moved up by `scroll` pixels: its line n
    // always shows the same words.
    void text(Rect r, int scroll, std::uint32_t seed) {
        // The unclipped corner stays the origin for lines and columns. Measured from the clipped
        // one, a window cut off at the left or top edge would show different words.
        const Rect area = r;
        clip(r);
        constexpr int lineHeight = 18;
        constexpr int cell = 8;
        for (int y = r.y; y < r.y + r.height; ++y) {
            const int documentY = y - area.y + scroll;
            const int line = documentY / lineHeight;
            const int inLine = documentY % lineHeight;
            // Glyphs fill rows 4 to 13 of the 18; the rest is the gap between lines.
            if (inLine < 4 || inLine >= 14) {
                continue;
            }
            // Ragged lines, some left empty as between paragraphs.
            const std::uint32_t lineHash = mix(seed ^ static_cast<std::uint32_t>(line) * 977U);
            if (lineHash % 9 == 0) {
                continue;
            }
            // From 20 to 79 cells, which is 160 to 632 pixels at 8 pixels a cell.
            const int lineCells = 20 + static_cast<int>(lineHash % 60);
            auto* row = rowAt(y);
            for (int x = r.x; x < r.x + r.width; ++x) {
                const int column = (x - area.x) / cell;
                if (column >= lineCells) {
                    break;
                }
                const std::uint32_t glyph = mix(lineHash + static_cast<std::uint32_t>(column));
                if (glyph % 6 == 0) {
                    continue; // a space between words
                }
                // Six of the cell's eight columns carry the glyph, and the other two separate it
                // from the next.
                const int gx = (x - area.x) % cell;
                if (gx >= 6) {
                    continue;
                }
                // Numbers the glyph's 6 by 10 dots from 0 to 59. The remainder by 29 keeps the
                // shift below the 32 bits of the hash, so dot 59 uses bit 1. Taking the glyph
                // modulo 96 limits the shapes to 96, so that they recur as letters do.
                const std::uint32_t bit = static_cast<std::uint32_t>((inLine - 4) * 6 + gx);
                if ((mix(glyph % 96 + 7) >> (bit % 29)) & 1U) {
                    put(row, x, 0x202428);
                }
            }
        }
    }

    // Painted back to front: a fill one pixel larger on each side leaves the border, then come the
    // title bar and its text, then the body. Only the body's text scrolls. Whatever was drawn
    // earlier underneath is covered, so the order of calls is the stacking order.
    void window(Rect r, int scroll, std::uint32_t seed) {
        fill({r.x - 1, r.y - 1, r.width + 2, r.height + 2}, 0x50555c);
        fill({r.x, r.y, r.width, 28}, 0xdfe1e5);
        text({r.x + 90, r.y + 6, r.width / 3, 18}, 0, seed + 1);
        fill({r.x, r.y + 28, r.width, r.height - 28}, 0xfbfbfb);
        text({r.x + 16, r.y + 40, r.width - 32, r.height - 52}, scroll, seed);
    }

private:
    std::uint8_t* rowAt(int y) {
        return picture_.mutableBaseAddress() +
               static_cast<std::ptrdiff_t>(y) * picture_.bytesPerRow();
    }
    // The lowest byte of the colour goes first in memory, so 0x202428 is stored as 28, 24, 20.
    static void put(std::uint8_t* row, int x, std::uint32_t rgb) {
        row[x * 4 + 0] = static_cast<std::uint8_t>(rgb);
        row[x * 4 + 1] = static_cast<std::uint8_t>(rgb >> 8);
        row[x * 4 + 2] = static_cast<std::uint8_t>(rgb >> 16);
        row[x * 4 + 3] = 0;
    }
    // The far edges are computed before the corner moves; otherwise the part cut off at the left
    // or top would be added on the right or bottom. With x = -20 and width 100, the right edge is
    // 80 and the result is x = 0, width 80. A rectangle wholly outside ends with a width or height
    // of 0 and draws nothing.
    void clip(Rect& r) const {
        const int right = std::min(r.x + r.width, picture_.width());
        const int bottom = std::min(r.y + r.height, picture_.height());
        r.x = std::max(r.x, 0);
        r.y = std::max(r.y, 0);
        r.width = std::max(right - r.x, 0);
        r.height = std::max(bottom - r.y, 0);
    }

    platform::PixelBuffer& picture_;
};

} // namespace

// A desktop with the kinds of change an encoder meets there: still areas, scrolling text and a
// moving window. Only the frame number moves things, so repeated measurements see identical input.
platform::PixelBuffer desktopPicture(int frame, int width, int height) {
    auto picture = platform::PixelBuffer::allocate(width, height);
    // The wallpaper: a soft gradient.
    for (int y = 0; y < height; ++y) {
        auto* row =
            picture.mutableBaseAddress() + static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow();
        // Runs from 60 at the top to at most 139 at the bottom, so the offsets added below stay
        // within a byte.
        const auto shade = static_cast<std::uint8_t>(60 + 80 * y / std::max(height, 1));
        for (int x = 0; x < width; ++x) {
            row[x * 4 + 0] = static_cast<std::uint8_t>(shade + 40);
            row[x * 4 + 1] = static_cast<std::uint8_t>(shade + 10 + x * 20 / std::max(width, 1));
            row[x * 4 + 2] = shade;
            row[x * 4 + 3] = 0;
        }
    }
    Canvas canvas(picture);
    canvas.fill({0, 0, width, 24}, 0x2b2d31);
    canvas.text({12, 3, width / 4, 18}, 0, 5);
    // A still window, the document being scrolled and a window being dragged over them.
    canvas.window({width / 20, height / 10, width * 2 / 5, height * 3 / 5}, 0, 11);
    canvas.window({width / 3, height / 8, width / 2, height * 4 / 5}, frame * 6, 23);
    // The dragged window starts again from the left before it would leave the picture. At a width
    // of 1920 it is 640 wide and travel is 1280: it starts at 192, stands at 1272 in frame 90, and
    // is back at 4 in frame 91. The floor of 1 keeps the remainder defined for tiny widths.
    const int travel = std::max(width - width / 3, 1);
    canvas.window({(width / 10 + frame * 12) % travel, height / 3, width / 3, height / 2}, 0, 37);
    return picture;
}

// Evens out timing noise by walking from the smallest size up and lowering any rate that exceeds
// the one of the next smaller size that works. Sizes at 0 are passed over and don't limit the
// larger ones: 50, 0, 40 becomes 40, 0, 40.
void keepRatesFalling(std::array<double, 8>& rates) {
    double smaller = 0;
    for (std::size_t index = rates.size(); index-- > 0;) {
        if (rates[index] <= 0) {
            continue;
        }
        if (smaller > 0) {
            rates[index] = std::min(rates[index], smaller);
        }
        smaller = rates[index];
    }
}

// Fixed software figures for use without a measurement; only the hardware answers come from the
// caller. They are marked as provisional, which the text form shows. In these tables H.264 reaches
// 60 frames a second from index 4 on, HEVC only at index 7.
EncoderCapabilities EncoderCapabilities::provisionalFigures(bool h264HardwareOpens,
                                                            bool hevcHardwareOpens) {
    EncoderCapabilities capabilities;
    capabilities.provisional = true;
    capabilities.h264.hardwareOpens = h264HardwareOpens;
    capabilities.hevc.hardwareOpens = hevcHardwareOpens;
    capabilities.h264.softwareFramesPerSecond = {20, 20, 30, 30, 60, 60, 60, 60};
    capabilities.hevc.softwareFramesPerSecond = {10, 10, 15, 15, 20, 30, 30, 60};
    return capabilities;
}

// False for an index outside the ladder, and for a size whose rate is 0 whatever frame rate is
// asked. The comparison has no tolerance: 59.6 does not serve 60.
bool EncoderCapabilities::softwareServes(VideoCodec codec, int ladderIndex, int frameRate) const {
    const auto& rates = of(codec).softwareFramesPerSecond;
    if (ladderIndex < 0 || static_cast<std::size_t>(ladderIndex) >= rates.size()) {
        return false;
    }
    const double sustained = rates[static_cast<std::size_t>(ladderIndex)];
    return sustained > 0 && sustained >= frameRate;
}

// Hardware that opens is taken to serve every size and frame rate, since its speed isn't measured;
// only software is judged by its figures.
bool EncoderCapabilities::serves(const VideoMode& mode) const {
    return of(mode.codec).hardwareOpens ||
           softwareServes(mode.codec, mode.ladderIndex, mode.frameRate);
}

std::string EncoderCapabilities::description() const {
    std::string text = provisional ? "provisional: " : "";
    for (const VideoCodec codec : codecs) {
        const CodecEncoders& encoders = of(codec);
        if (codec == VideoCodec::hevc) {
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
            // Rounded for reading, so a size shown with 60 may have measured 59.6 and still be
            // refused for a mode of 60.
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
    // Both hardware attempts hang on the one flag, although the probe opens only the plain
    // hardware mode; the low-latency session may therefore still be refused when it is made.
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

// Narrows the general list and keeps its order. Each attempt is judged by its own codec, which
// need not be the requested one, and software attempts stay in whatever was measured.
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

// Returns the first implausible figure as text, or nothing when all hold. Each codec is walked
// from the smallest size to the largest, the direction in which rates may only fall or stay equal.
std::optional<std::string> figuresOutOfBounds(const EncoderCapabilities& capabilities) {
    bool works = false;
    for (const VideoCodec codec : codecs) {
        const CodecEncoders& encoders = capabilities.of(codec);
        const std::string name(videoCodecText(codec));
        works = works || encoders.hardwareOpens;
        const auto& rates = encoders.softwareFramesPerSecond;
        double smaller = 0;
        for (std::size_t index = rates.size(); index-- > 0;) {
            const double rate = rates[index];
            char text[64];
            std::snprintf(text, sizeof text, "%g", rate);
            const std::string where = name + " at " + sizeText(index) + ": " + text;
            // A failed size is acceptable if the codec gives a reason; one reason covers all its
            // sizes. Skipping it leaves the limit from the smaller sizes in force.
            if (rate == 0) {
                if (encoders.softwareFailure.empty()) {
                    return where + " frames a second, with no reason";
                }
                continue;
            }
            // The finiteness test is needed for NaN, which would pass both range comparisons
            // because each of them is false for it.
            if (!std::isfinite(rate) || rate < minimumFramesPerSecond ||
                rate > maximumFramesPerSecond) {
                return where + " frames a second";
            }
            if (smaller > 0 && rate > smaller) {
                return where + " frames a second, more than at a smaller size";
            }
            smaller = rate;
            // One frame a second is also the least that the planned list asks of software, so
            // figures accepted here leave at least one encoder to try.
            works = works || rate >= 1;
        }
    }
    if (!works) {
        return std::string("no encoder works");
    }
    return std::nullopt;
}

// Only opens and closes a session at one ladder size; no picture is encoded. The reason is written
// only on a reported refusal, and the pointer may be null.
bool hardwareEncoderOpens(const CompressionSessionFactory& factory, VideoCodec codec,
                          std::string* failure) {
    auto made = factory.makeSession({codec, EncoderSessionMode::hardware}, ladderSize(5),
                                    probeSettings(codec));
    if (auto* session = std::get_if<std::shared_ptr<platform::CompressionSession>>(&made);
        session && *session) {
        (*session)->invalidate();
        return true;
    }
    if (const auto* refused = std::get_if<SessionSetupFailure>(&made); refused && failure) {
        *failure = refused->description;
    }
    return false;
}

EncoderCapabilities measureEncoders(const CompressionSessionFactory& factory,
                                    EncoderProbeOptions options) {
    // Unset hooks are filled in first, so that the code below and the timing can call them without
    // checking.
    if (!options.nowMicros) {
        options.nowMicros = steadyMicros;
    }
    if (!options.progress) {
        options.progress = [] {};
    }
    if (!options.picture) {
        // Drawn once at the largest size; a smaller size encodes the middle of it, where the
        // document scrolls and the window is dragged, as a smaller display shows less of a
        // desktop. Drawing every size anew costs more than the encoding it times.
        auto drawn = std::make_shared<std::vector<platform::PixelBuffer>>();
        // Shares ownership of the drawn pictures, so they are reused across sizes and codecs and
        // live as long as the hook.
        options.picture = [drawn](int frame, int width, int height) {
            const PixelSize largest = ladderSize(0);
            const auto index = static_cast<std::size_t>(frame);
            // Drawn on demand and in order, so asking for frame 3 first also draws 0 to 2. Frame
            // numbers must not be negative, as they become an index.
            while (drawn->size() <= index) {
                drawn->push_back(desktopPicture(static_cast<int>(drawn->size()),
                                                static_cast<int>(largest.width),
                                                static_cast<int>(largest.height)));
            }
            const platform::PixelBuffer& whole = (*drawn)[index];
            // A size that exceeds the stored picture in either direction can't be cut from it and
            // is drawn afresh.
            if (width > whole.width() || height > whole.height()) {
                return desktopPicture(frame, width, height);
            }
            auto picture = platform::PixelBuffer::allocate(width, height);
            // Centres the cut: 1920 pixels out of 2560 start at column 320.
            const int left = (whole.width() - width) / 2;
            const int top = (whole.height() - height) / 2;
            // Copied row by row, because the two buffers may have different row lengths in memory.
            for (int y = 0; y < height; ++y) {
                std::memcpy(picture.mutableBaseAddress() +
                                static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow(),
                            whole.baseAddress() +
                                static_cast<std::ptrdiff_t>(top + y) * whole.bytesPerRow() +
                                static_cast<std::ptrdiff_t>(left) * 4,
                            static_cast<std::size_t>(width) * 4);
            }
            return picture;
        };
    }
    EncoderCapabilities capabilities;
    for (const VideoCodec codec : codecs) {
        CodecEncoders& encoders = codec == VideoCodec::hevc ? capabilities.hevc : capabilities.h264;
        encoders.hardwareOpens = hardwareEncoderOpens(factory, codec, &encoders.hardwareFailure);
        options.progress();

        auto& rates = encoders.softwareFramesPerSecond;
        for (std::size_t index = 0; index < rates.size(); ++index) {
            auto [rate, failure] = timeSoftware(factory, codec, ladderSize(index), options);
            rates[index] = std::min(rate, maximumFramesPerSecond);
            // Keeps the first reason only, which belongs to the largest size that failed; later
            // failures still leave their rate at 0.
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
        keepRatesFalling(rates);
    }
    return capabilities;
}

namespace {

nlohmann::json codecJson(const CodecEncoders& encoders) {
    return {{"hardwareOpens", encoders.hardwareOpens},
            {"hardwareFailure", encoders.hardwareFailure},
            {"softwareFramesPerSecond", encoders.softwareFramesPerSecond},
            {"softwareFailure", encoders.softwareFailure}};
}

// Strict about what decisions rest on, the hardware flag and exactly eight rates, and lenient
// about the failure texts, which stay empty when missing or not strings.
std::optional<CodecEncoders> codecFromJson(const nlohmann::json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto hardware = value.find("hardwareOpens");
    const auto rates = value.find("softwareFramesPerSecond");
    if (hardware == value.end() || !hardware->is_boolean() || rates == value.end() ||
        !rates->is_array() || rates->size() != 8) {
        return std::nullopt;
    }
    CodecEncoders encoders;
    encoders.hardwareOpens = hardware->get<bool>();
    for (std::size_t index = 0; index < 8; ++index) {
        const auto& rate = (*rates)[index];
        // The type is tested first, because reading a non-number as a double throws. Upper limits
        // and the order of the rates aren't checked here but by figuresOutOfBounds.
        if (!rate.is_number() || !std::isfinite(rate.get<double>()) || rate.get<double>() < 0) {
            return std::nullopt;
        }
        encoders.softwareFramesPerSecond[index] = rate.get<double>();
    }
    for (const auto& [key, text] : {std::pair{"hardwareFailure", &encoders.hardwareFailure},
                                    std::pair{"softwareFailure", &encoders.softwareFailure}}) {
        if (const auto found = value.find(key); found != value.end() && found->is_string()) {
            *text = found->get<std::string>();
        }
    }
    return encoders;
}

} // namespace

// The provisional mark isn't written, so it can't be told from the stored figures.
nlohmann::json capabilitiesJson(const EncoderCapabilities& capabilities) {
    return {{"h264", codecJson(capabilities.h264)}, {"hevc", codecJson(capabilities.hevc)}};
}

// All or nothing: if either codec is missing or malformed, no figures are returned, rather than a
// half that would look like a codec without encoders.
std::optional<EncoderCapabilities> capabilitiesFromJson(const nlohmann::json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto h264Value = value.find("h264");
    const auto hevcValue = value.find("hevc");
    if (h264Value == value.end() || hevcValue == value.end()) {
        return std::nullopt;
    }
    auto h264 = codecFromJson(*h264Value);
    auto hevc = codecFromJson(*hevcValue);
    if (!h264 || !hevc) {
        return std::nullopt;
    }
    EncoderCapabilities capabilities;
    capabilities.h264 = std::move(*h264);
    capabilities.hevc = std::move(*hevc);
    return capabilities;
}

} // namespace orvane
