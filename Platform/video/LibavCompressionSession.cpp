#include "Platform/video/LibavCompressionSession.hpp"

#include "Platform/runtime/ThreadSerialQueue.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/video/AnnexBUnits.hpp"
#include "Platform/video/BgrxConversion.hpp"
#include "Platform/video/H264RepeatPictures.hpp"
#include "Platform/video/HevcRepeatPictures.hpp"
#include "Platform/video/RateReopening.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <limits>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace orvane::platform {

namespace {

const Logger& sessionLog() {
    static const Logger log{"CompressionSession"};
    return log;
}

// libavcodec's own messages (libx264's statistics, VAAPI's complaints) go to the host's log:
// warnings and worse at info, the rest at debug. Lines arrive in pieces, per thread.
void libavLogLine(void* object, int level, const char* format, va_list arguments) {
    if (level > av_log_get_level()) {
        return;
    }
    thread_local std::string pending;
    thread_local int printPrefix = 1;
    char piece[1024];
    av_log_format_line2(object, level, format, arguments, piece, sizeof piece, &printPrefix);
    pending += piece;
    if (pending.empty() || pending.back() != '\n') {
        return;
    }
    pending.pop_back();
    sessionLog().log(level <= AV_LOG_WARNING ? LogLevel::info : LogLevel::debug, "%{public}s",
                     pending);
    pending.clear();
}

void routeLibavLog() {
    static std::once_flag routed;
    std::call_once(routed, [] { av_log_set_callback(libavLogLine); });
}

std::string averrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// x264's own "no periodic keyframe"; libavcodec's gop_size 0 would make every picture one.
constexpr int keyIntervalInfinite = 1 << 30;
constexpr std::int64_t cadenceNoLimit = 2147483647;
constexpr AVRational microsecondBase{1, 1000000};

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct BufferRefDeleter {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
struct DictionaryDeleter {
    void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using BufferRefPtr = std::unique_ptr<AVBufferRef, BufferRefDeleter>;

enum class EncoderKind { x264, x265, vaapi };

// Properties kept until the codec opens.
struct StartSettings {
    bool realTime = false;
    bool allowFrameReordering = true;
    bool speedOverQuality = false;
    std::optional<ProfileLevel> profileLevel;
    std::optional<std::int64_t> averageBitRate;
    std::optional<DataRateLimit> dataRateLimit;
    std::optional<std::int64_t> expectedFrameRate;
};

struct PendingPicture {
    SampleTime presentationTime;
    CompressionOutputHandler handler;
    // The same picture as the one encoded before it.
    bool unchanged = false;
};

// How long a still screen is encoded again before it is repeated by hand.
struct Sharpening {
    int quietPictures = 0;
    std::int64_t longestMicros = 0;
    // The encoder's picture of an unchanged screen that codes (nearly) nothing: skipped blocks,
    // which libx265 codes in a few bytes per row of coding units.
    std::size_t smallBytes = 0;
    // A change within this many pixels of a settled screen is refined where it is, by this many
    // of the encoder's pictures of the unchanged screen, not by the whole sharpening again.
    std::int64_t smallChangePixels = 0;
    int localPictures = 0;
    // The encoder's pictures of a still screen after a keyframe, at most.
    int keyframePictures = 0;
};

Sharpening sharpeningFor(const LibavEncoderOptions& options, VideoCodecType codec, int width,
                         int height) {
    const auto pixels = static_cast<std::int64_t>(width) * height;
    return {
        codec == VideoCodecType::hevc ? options.hevcQuietPictures : options.quietPictures,
        std::chrono::duration_cast<std::chrono::microseconds>(options.longestSharpening).count(),
        128 + static_cast<std::size_t>(pixels) / 8192,
        static_cast<std::int64_t>(static_cast<double>(pixels) * options.smallChangeShare),
        options.localPictures,
        options.keyframePictures};
}

// The pixels of the smallest rectangle that holds every difference between two pictures of the
// same size and format; the whole picture when they cannot be compared.
std::int64_t changedPixels(const PixelBuffer& a, const PixelBuffer& b) {
    const std::int64_t whole = static_cast<std::int64_t>(a.width()) * a.height();
    if (a.empty() || b.empty() || a.width() != b.width() || a.height() != b.height() ||
        a.isPlanar() != b.isPlanar()) {
        return whole;
    }
    // Bytes per pixel in plane 0: one in '420v' (its chroma rows each serve two luma rows), four
    // in B,G,R,X.
    const int bytesPerPixel = a.isPlanar() ? 1 : 4;
    int top = a.height();
    int bottom = -1;
    int left = a.width();
    int right = -1;
    const auto compareRow = [&](const std::uint8_t* rowA, const std::uint8_t* rowB, int bytes,
                                int pixelsPerByteGroup, int lumaRow, int lumaRows) {
        if (std::memcmp(rowA, rowB, static_cast<std::size_t>(bytes)) == 0) {
            return;
        }
        int first = 0;
        while (rowA[first] == rowB[first]) {
            ++first;
        }
        int last = bytes - 1;
        while (rowA[last] == rowB[last]) {
            --last;
        }
        left = std::min(left, first / pixelsPerByteGroup);
        right = std::max(right, last / pixelsPerByteGroup);
        top = std::min(top, lumaRow);
        bottom = std::max(bottom, lumaRow + lumaRows - 1);
    };
    const int rowBytes = a.width() * bytesPerPixel;
    for (int y = 0; y < a.height(); ++y) {
        compareRow(
            a.baseAddressOfPlane(0) + static_cast<std::ptrdiff_t>(y) * a.bytesPerRowOfPlane(0),
            b.baseAddressOfPlane(0) + static_cast<std::ptrdiff_t>(y) * b.bytesPerRowOfPlane(0),
            rowBytes, bytesPerPixel, y, 1);
    }
    if (a.isPlanar()) {
        // Interleaved chroma pairs: two bytes cover two luma columns.
        for (int y = 0; y < a.heightOfPlane(1); ++y) {
            compareRow(
                a.baseAddressOfPlane(1) + static_cast<std::ptrdiff_t>(y) * a.bytesPerRowOfPlane(1),
                b.baseAddressOfPlane(1) + static_cast<std::ptrdiff_t>(y) * b.bytesPerRowOfPlane(1),
                a.width(), 1, 2 * y, 2);
        }
    }
    if (bottom < 0) {
        return 0;
    }
    return static_cast<std::int64_t>(right - left + 1) * (bottom - top + 1);
}

bool profileFitsCodec(CodecProfile profile, VideoCodecType codec) {
    return (profile == CodecProfile::hevcMain) == (codec == VideoCodecType::hevc);
}

// libx264's profile option is only a ceiling: it writes the lowest profile whose tools it
// uses, and ultrafast uses none beyond Constrained Baseline. The asked profile must be the one
// in the stream (the tablet was told it), so each turns on the one tool that defines it: CABAC
// for Main, the 8×8 transform for High.
struct X264Profile {
    const char* ceiling;
    const char* params;
};

X264Profile x264Profile(std::optional<ProfileLevel> profileLevel) {
    if (!profileLevel) {
        return {nullptr, "scenecut=0"};
    }
    switch (profileLevel->profile) {
    case CodecProfile::h264ConstrainedBaseline:
        return {"baseline", "scenecut=0"};
    case CodecProfile::h264Main:
        return {"main", "scenecut=0:cabac=1"};
    default:
        return {"high", "scenecut=0:8x8dct=1"};
    }
}

int libavProfile(CodecProfile profile) {
    switch (profile) {
    case CodecProfile::h264ConstrainedBaseline:
        return FF_PROFILE_H264_CONSTRAINED_BASELINE;
    case CodecProfile::h264Main:
        return FF_PROFILE_H264_MAIN;
    case CodecProfile::h264High:
        return FF_PROFILE_H264_HIGH;
    case CodecProfile::hevcMain:
        return FF_PROFILE_HEVC_MAIN;
    }
    return FF_PROFILE_UNKNOWN;
}

// The software encoders' streams are repeated by hand; VAAPI's are encoded again.
std::unique_ptr<RepeatPictures> makeRepeatPictures(EncoderKind kind, VideoCodecType codec) {
    if (kind == EncoderKind::x264 && codec == VideoCodecType::h264) {
        return std::make_unique<H264RepeatPictures>();
    }
    if (kind == EncoderKind::x265 && codec == VideoCodecType::hevc) {
        return std::make_unique<HevcRepeatPictures>();
    }
    return nullptr;
}

// libx264 cannot change an average (ABR) rate once running, but reconfigures its rate buffer
// (VBV) between pictures. So it runs at constant quality capped by the buffer: the average
// bit rate is the buffer's maximum rate, lowered further by the data-rate limit, and the buffer
// holds rateBufferSeconds() of that rate (never more than the limit's bytes). libx265 runs the
// same way.
struct RateCap {
    std::int64_t maxRate = 0;
    std::int64_t bufferSize = 0;
};

// The seconds of the rate a rate buffer holds. The stream is sent as it is made, over a link that
// carries about the rate asked for, so a picture that took seconds of the link's time (a
// keyframe forced by an overflow, the first picture of a change) would hold up every picture
// behind it; a still screen, though, is sharpened from its keyframes, which a small buffer
// starves. Measured on a link that slows to the rate and on a still page of text with a keyframe
// every two seconds: libx264 bursts by what its buffer holds as the rate falls, and a second
// keeps the link's pictures timely and the page sharp; libx265 spends its buffer evenly, and
// needs the limit's two seconds to bring a still page back to its quality between keyframes.
double rateBufferSeconds(EncoderKind kind) {
    return kind == EncoderKind::x265 ? 2.0 : 1.0;
}

// The rate buffer for an average rate, within the most a data-rate limit allows.
std::int64_t rateBufferBits(EncoderKind kind, std::int64_t rate, std::int64_t limitBits) {
    return std::min(limitBits,
                    static_cast<std::int64_t>(static_cast<double>(rate) * rateBufferSeconds(kind)));
}

RateCap x264RateCap(EncoderKind kind, std::optional<std::int64_t> average,
                    std::optional<DataRateLimit> limit) {
    RateCap cap;
    if (limit) {
        auto limitRate =
            static_cast<std::int64_t>(static_cast<double>(limit->bytes) * 8.0 / limit->seconds);
        cap.maxRate = average ? std::min(*average, limitRate) : limitRate;
        cap.bufferSize = limit->bytes * 8;
    } else if (average) {
        cap.maxRate = *average;
        cap.bufferSize = *average;
    }
    cap.bufferSize = std::min<std::int64_t>(rateBufferBits(kind, cap.maxRate, cap.bufferSize),
                                            std::numeric_limits<int>::max());
    return cap;
}

// VAAPI takes the average as its ABR target, under a rate buffer (VBV) at the limit's rate;
// the buffer holds what libx264's holds.
RateCap averageRateCap(std::optional<std::int64_t> average, const DataRateLimit& limit) {
    RateCap cap;
    cap.maxRate = static_cast<std::int64_t>(static_cast<double>(limit.bytes) * 8.0 / limit.seconds);
    cap.bufferSize = std::min<std::int64_t>(
        rateBufferBits(EncoderKind::vaapi, average.value_or(cap.maxRate), limit.bytes * 8),
        std::numeric_limits<int>::max());
    return cap;
}

// The most bytes an H.264 level allows one picture that follows another by `seconds`: 384 bytes
// per macroblock the level decodes in that time, over its smallest compression ratio (the
// level limits' table). None for a level not in the table.
std::optional<std::int64_t> h264LevelPictureBytes(int levelIdc, double seconds) {
    struct Level {
        int idc;
        std::int64_t macroblocksPerSecond;
        int minCompression;
    };
    static constexpr Level levels[] = {
        {9, 1485, 2},    {10, 1485, 2},    {11, 3000, 2},    {12, 6000, 2},    {13, 11880, 2},
        {20, 11880, 2},  {21, 19800, 2},   {22, 20250, 2},   {30, 40500, 2},   {31, 108000, 4},
        {32, 216000, 4}, {40, 245760, 4},  {41, 245760, 2},  {42, 522240, 2},  {50, 589824, 2},
        {51, 983040, 2}, {52, 2073600, 2}, {60, 4177920, 2}, {61, 8355840, 2}, {62, 16711680, 2},
    };
    for (const auto& level : levels) {
        if (level.idc == levelIdc) {
            return static_cast<std::int64_t>(384.0 *
                                             static_cast<double>(level.macroblocksPerSecond) *
                                             seconds / level.minCompression);
        }
    }
    return std::nullopt;
}

// The level an H.264 stream's sequence parameter set names; none without one.
std::optional<int> h264Level(const FormatDescription& format) {
    for (const auto& set : format.parameterSets) {
        if (set.size() >= 4 && (set[0] & 0x1F) == 7) {
            return set[3];
        }
    }
    return std::nullopt;
}

// How the encoder opens for a still screen's keyframe: at this constant quality, without a rate
// buffer (the keyframe's size is checked instead).
struct StillOpening {
    double quality = 0;
};

// The session's state, shared by every call in flight; see the header on lifetime.
class SessionCore {
public:
    SessionCore(EncoderKind kind, const AVCodec* codec, VideoCodecType codecType, int width,
                int height, const LibavEncoderOptions& options, BufferRefPtr hardwareDevice)
        : kind_(kind)
        , codec_(codec)
        , codecType_(codecType)
        , width_(width)
        , height_(height)
        , x264Threads_(options.x264Threads)
        , sharpening_(sharpeningFor(options, codecType, width, height))
        , x265Parameters_(options.x265Parameters)
        , x265Quality_(options.x265Quality)
        , admitsPicture_(options.admitsPicture)
        , hardwareDevice_(std::move(hardwareDevice))
        , repeats_(makeRepeatPictures(kind, codecType))
        , live_(std::make_shared<std::atomic<bool>>(true))
        , output_(makeThreadSerialQueue(
              "com.orvane.mac.encode.output", QualityOfService::userInteractive,
              [](const std::string& failure) { sessionLog().error("%{public}s", failure); })) {}

    ~SessionCore() { live_->store(false); }

    // Admits a call unless the session was invalidated.
    bool enter() {
        std::lock_guard lock(stateMutex_);
        if (invalidated_) {
            return false;
        }
        ++callsInFlight_;
        return true;
    }

    void leave() {
        bool release = false;
        {
            std::lock_guard lock(stateMutex_);
            --callsInFlight_;
            release = invalidated_ && callsInFlight_ == 0;
        }
        if (release) {
            releaseEncoder();
        }
    }

    void invalidate() {
        bool release = false;
        {
            std::lock_guard lock(stateMutex_);
            if (invalidated_) {
                return;
            }
            invalidated_ = true;
            live_->store(false);
            release = callsInFlight_ == 0;
        }
        if (release) {
            releaseEncoder();
        }
    }

    CompressionStatus setProperty(CompressionPropertyKey key,
                                  const CompressionPropertyValue& value);
    CompressionStatus prepare();
    std::string failure() const {
        std::lock_guard lock(failureMutex_);
        return failure_;
    }
    CompressionStatus encode(const PixelBuffer& picture, SampleTime presentationTime,
                             std::optional<EncodeFrameOptions> options,
                             CompressionOutputHandler handler);

private:
    CompressionStatus open();
    CompressionStatus openCodec(CodecContextPtr& opened,
                                const std::optional<StillOpening>& still = std::nullopt);
    bool followRate(std::int64_t presentationMicros, bool keyframe);
    void noteFailure(std::string text) {
        std::lock_guard lock(failureMutex_);
        failure_ = std::move(text);
    }
    CompressionStatus changeWhileRunning(CompressionPropertyKey key,
                                         const CompressionPropertyValue& value);
    // Pictures a second as the encoder counts them.
    std::int64_t pictureRate() const { return settings_.expectedFrameRate.value_or(60); }
    // A keyframe falls due by the cadence.
    bool keyframeDue(std::int64_t presentationMicros) const;
    // Keyframes fall due by the session's cadence.
    bool periodicCadence() const {
        return (cadenceFrames_ > 0 && cadenceFrames_ < cadenceNoLimit) || cadenceSeconds_ > 0;
    }
    // The seconds from one keyframe of the cadence to the next, at most; 0 without a cadence.
    double cadenceInterval() const {
        double seconds = cadenceSeconds_;
        if (cadenceFrames_ > 0 && cadenceFrames_ < cadenceNoLimit) {
            const double byFrames =
                static_cast<double>(cadenceFrames_) / static_cast<double>(pictureRate());
            seconds = seconds > 0 ? std::min(seconds, byFrames) : byFrames;
        }
        return seconds;
    }
    // A settled still screen's keyframe is made once and sent again (the session's notes): on
    // the software encoders' streams, with a cadence of two pictures or more.
    bool keepsStillKeyframes() const {
        return (kind_ == EncoderKind::x264 || kind_ == EncoderKind::x265) && repeats_ &&
               cadenceInterval() * static_cast<double>(pictureRate()) >= 2;
    }
    // The most bytes a still screen's keyframe may take.
    std::int64_t stillKeyframeBytes() const;
    bool stillKeyframeFits(const std::vector<std::vector<std::uint8_t>>& parameterSets,
                           std::size_t bytes) const;
    CompressionStatus encodeStillKeyframe(AVFrame* frame, std::int64_t micros);
    void resendStillKeyframe(SampleTime presentationTime, std::int64_t micros,
                             CompressionOutputHandler handler);
    // Any other picture for the encoder: the still keyframe is no longer its last picture; a
    // keyframe or a large change goes to an encoder at the session's rates again. True when the
    // encoder opened again (its picture is a keyframe).
    bool leaveStillKeyframe(bool keyframeOrLargeChange, std::int64_t micros);
    CompressionStatus fillPicture(const PixelBuffer& picture, AVFrame*& submitted);
    void drainPackets();
    void deliver(const AVPacket& packet);
    bool sendToEncoder(AVFrame* frame);
    void useX264Quality(bool stillScreen);
    void noteOpenedQuality();
    void noteSharpening(bool keyframe, std::size_t bytes, std::int64_t micros);
    void restartSharpening(std::int64_t micros) {
        sharpeningSinceMicros_ = micros;
        quietPictures_ = 0;
        settled_ = false;
        localPicturesLeft_ = 0;
        nextSharpeningMicros_ = 0;
    }
    void deliverRepeat(SampleTime presentationTime, CompressionOutputHandler handler);
    void dropPendingBefore(std::int64_t micros);
    void releaseEncoder() {
        // No call is in flight any more and none can start: nothing else touches these.
        std::lock_guard call(callMutex_);
        pending_.clear();
        lastPicture_ = PixelBuffer();
        convertedPicture_ = PixelBuffer();
        context_.reset();
        hardwareFrame_.reset();
        softwareFrame_.reset();
        packet_.reset();
        hardwareDevice_.reset();
    }

    const EncoderKind kind_;
    const AVCodec* const codec_;
    const VideoCodecType codecType_;
    const int width_;
    const int height_;
    const int x264Threads_;
    const Sharpening sharpening_;
    const std::string x265Parameters_;
    const double x265Quality_;
    const std::function<bool(std::int64_t)> admitsPicture_;

    // What the last failed open said; read by failureText() without the call lock, which a
    // wedged call may hold.
    mutable std::mutex failureMutex_;
    std::string failure_;

    std::mutex stateMutex_;
    int callsInFlight_ = 0;
    bool invalidated_ = false;

    // Serialises the calls into libavcodec; everything below is touched only under it.
    std::mutex callMutex_;
    BufferRefPtr hardwareDevice_;
    StartSettings settings_;
    CodecContextPtr context_;
    FramePtr softwareFrame_;
    FramePtr hardwareFrame_;
    PacketPtr packet_;
    bool failed_ = false;
    std::int64_t cadenceFrames_ = 0;
    double cadenceSeconds_ = 0;
    std::int64_t picturesSinceKeyframe_ = 0;
    std::optional<std::int64_t> lastKeyframeMicros_;
    std::optional<std::int64_t> lastPresentationMicros_;
    std::map<std::int64_t, PendingPicture> pending_;
    std::shared_ptr<const FormatDescription> format_;
    // The last picture the encoder took, held so that nobody writes into it meanwhile: a
    // picture that shares its pixels is unchanged.
    PixelBuffer lastPicture_;
    // The picture whose conversion the software frame holds.
    PixelBuffer convertedPicture_;
    std::unique_ptr<RepeatPictures> repeats_;
    // The still screen since the last change or keyframe: when that was, how many of the
    // encoder's pictures of it in a row came out small, and whether it is repeated now.
    std::int64_t sharpeningSinceMicros_ = 0;
    int quietPictures_ = 0;
    bool settled_ = false;
    // The still screen is encoded again no sooner than this: each picture of it gets the link's
    // time for the bits of the one before, so that the sharpening stays within the rate and costs
    // few pictures.
    std::int64_t nextSharpeningMicros_ = 0;
    // A small change to a settled screen: the encoder's pictures of it still to come before it
    // is settled again.
    int localPicturesLeft_ = 0;
    // A settled still screen's keyframe, as sent: its units and format, sent again at each
    // keyframe of the cadence while the screen and the encoder stay as they were.
    struct StillKeyframe {
        std::vector<std::uint8_t> units;
        std::shared_ptr<const FormatDescription> format;
    };
    std::optional<StillKeyframe> stillKeyframe_;
    // While a still screen's keyframe is encoded: its presentation time, the bytes the interval
    // gives it, whether a coarser one may still be tried, and whether this one came out too
    // large.
    std::optional<std::int64_t> stillKeyframeMicros_;
    std::int64_t stillKeyframeLimit_ = 0;
    bool stillKeyframeMayRetry_ = false;
    bool stillKeyframeRejected_ = false;
    // The encoder was opened for a still screen's keyframe, without a rate buffer.
    bool stillOpening_ = false;
    // The still keyframe's quality that fitted last, as an index into encodeStillKeyframe()'s
    // qualities; from the finest again after a large change.
    std::size_t stillAttempt_ = 0;
    // The sizes of the encoder's last two pictures of the still screen.
    std::size_t lastSizes_[2] = {0, 0};
    // libx264's constant quality (its rate factor) as opened, and as set now.
    std::optional<double> openedQuality_;
    double qualityNow_ = 0;
    // An encoder picture could not be followed after repeats and was not sent: until a keyframe
    // is, every picture is one and nothing is repeated.
    bool keyframeNeeded_ = false;

    // libx265's rate: what the running encoder opened with, and when it opens again at a new
    // one (followRate()).
    RateReopening rate_;

    std::shared_ptr<std::atomic<bool>> live_;
    std::shared_ptr<SerialQueue> output_;
};

template <class T> const T* valueAs(const CompressionPropertyValue& value) {
    return std::get_if<T>(&value);
}

CompressionStatus SessionCore::setProperty(CompressionPropertyKey key,
                                           const CompressionPropertyValue& value) {
    std::lock_guard call(callMutex_);
    using Key = CompressionPropertyKey;
    // The cadence is the session's own, so it can change at any time.
    if (key == Key::maxKeyFrameInterval) {
        auto frames = valueAs<std::int64_t>(value);
        if (!frames || *frames < 0) {
            return compressionInvalidParameter;
        }
        cadenceFrames_ = *frames;
        return compressionSuccess;
    }
    if (key == Key::maxKeyFrameIntervalDuration) {
        auto seconds = valueAs<double>(value);
        if (!seconds || !std::isfinite(*seconds) || *seconds < 0) {
            return compressionInvalidParameter;
        }
        cadenceSeconds_ = *seconds;
        return compressionSuccess;
    }
    if (context_) {
        return changeWhileRunning(key, value);
    }
    switch (key) {
    case Key::realTime:
    case Key::allowFrameReordering:
    case Key::prioritizeEncodingSpeedOverQuality: {
        auto flag = valueAs<bool>(value);
        if (!flag) {
            return compressionInvalidParameter;
        }
        (key == Key::realTime               ? settings_.realTime
         : key == Key::allowFrameReordering ? settings_.allowFrameReordering
                                            : settings_.speedOverQuality) = *flag;
        return compressionSuccess;
    }
    case Key::maxFrameDelayCount: {
        // Without reordering and with zerolatency every encoder here holds no picture back.
        auto count = valueAs<std::int64_t>(value);
        return count && *count >= 0 ? compressionSuccess : compressionInvalidParameter;
    }
    case Key::profileLevel: {
        auto level = valueAs<ProfileLevel>(value);
        if (!level) {
            return compressionInvalidParameter;
        }
        if (!profileFitsCodec(level->profile, codecType_) ||
            (codecType_ == VideoCodecType::hevc && level->level != 0)) {
            return compressionPropertyNotSupported;
        }
        settings_.profileLevel = *level;
        return compressionSuccess;
    }
    case Key::averageBitRate: {
        auto rate = valueAs<std::int64_t>(value);
        if (!rate || *rate <= 0) {
            return compressionInvalidParameter;
        }
        settings_.averageBitRate = *rate;
        return compressionSuccess;
    }
    case Key::dataRateLimits: {
        auto limit = valueAs<DataRateLimit>(value);
        if (!limit || limit->bytes <= 0 || !(limit->seconds > 0) ||
            !std::isfinite(limit->seconds)) {
            return compressionInvalidParameter;
        }
        settings_.dataRateLimit = *limit;
        return compressionSuccess;
    }
    case Key::expectedFrameRate: {
        auto rate = valueAs<std::int64_t>(value);
        if (!rate || *rate <= 0 || *rate > 1000) {
            return compressionInvalidParameter;
        }
        settings_.expectedFrameRate = *rate;
        return compressionSuccess;
    }
    case Key::baseLayerFrameRateFraction:
    case Key::baseLayerBitRateFraction:
    case Key::maxKeyFrameInterval:
    case Key::maxKeyFrameIntervalDuration:
        break;
    }
    return compressionPropertyNotSupported;
}

CompressionStatus SessionCore::changeWhileRunning(CompressionPropertyKey key,
                                                  const CompressionPropertyValue& value) {
    // VAAPI's encoders read their rates only when they open.
    if (kind_ == EncoderKind::vaapi || (key != CompressionPropertyKey::averageBitRate &&
                                        key != CompressionPropertyKey::dataRateLimits)) {
        return compressionPropertyNotSupported;
    }
    auto average = settings_.averageBitRate;
    auto limit = settings_.dataRateLimit;
    if (key == CompressionPropertyKey::averageBitRate) {
        auto rate = valueAs<std::int64_t>(value);
        if (!rate || *rate <= 0) {
            return compressionInvalidParameter;
        }
        average = *rate;
    } else {
        auto newLimit = valueAs<DataRateLimit>(value);
        if (!newLimit || newLimit->bytes <= 0 || !(newLimit->seconds > 0) ||
            !std::isfinite(newLimit->seconds)) {
            return compressionInvalidParameter;
        }
        limit = *newLimit;
    }
    if (kind_ == EncoderKind::x265) {
        // Taken now, followed by reopening the encoder (followRate()).
        settings_.averageBitRate = average;
        settings_.dataRateLimit = limit;
        return compressionSuccess;
    }
    if (stillOpening_) {
        // The encoder that made a still screen's keyframe runs without a rate buffer; the one
        // that follows it opens at the new rate.
        settings_.averageBitRate = average;
        settings_.dataRateLimit = limit;
        return compressionSuccess;
    }
    // A rate buffer can be resized but not added to a stream that started without one.
    if (context_->rc_max_rate <= 0) {
        return compressionPropertyNotSupported;
    }
    auto cap = x264RateCap(kind_, average, limit);
    settings_.averageBitRate = average;
    settings_.dataRateLimit = limit;
    context_->rc_max_rate = cap.maxRate;
    context_->rc_buffer_size = static_cast<int>(cap.bufferSize);
    return compressionSuccess;
}

bool SessionCore::followRate(std::int64_t presentationMicros, bool keyframe) {
    // The other encoders take a new rate in place (changeWhileRunning()) or not at all.
    if (kind_ != EncoderKind::x265) {
        return false;
    }
    const RateReopening::Rate wanted{settings_.averageBitRate, settings_.dataRateLimit};
    if (!rate_.shouldReopen(presentationMicros, wanted, keyframe, periodicCadence())) {
        return false;
    }
    CodecContextPtr reopened;
    if (openCodec(reopened) != compressionSuccess) {
        sessionLog().info("%{public}s stays at its rate: it did not open at the new one",
                          codec_->name);
        rate_.refused(wanted);
        return false;
    }
    // Whatever the old encoder still holds goes out before its successor starts.
    avcodec_send_frame(context_.get(), nullptr);
    drainPackets();
    sessionLog().debug("%{public}s opened again at %{public}lld bit/s, at most %{public}lld",
                       codec_->name, static_cast<long long>(wanted.average.value_or(0)),
                       static_cast<long long>(reopened->rc_max_rate));
    rate_.reopened(presentationMicros, wanted);
    context_ = std::move(reopened);
    stillKeyframe_.reset();
    stillOpening_ = false;
    // libx265's threads leave what they freed spread over malloc's arenas, most of a reopening's
    // growth; hand it back.
    malloc_trim(0);
    return true;
}

CompressionStatus SessionCore::prepare() {
    std::lock_guard call(callMutex_);
    return context_ ? compressionSuccess : open();
}

CompressionStatus SessionCore::open() {
    if (failed_) {
        return compressionEncoderFailed;
    }
    CodecContextPtr context;
    if (auto status = openCodec(context); status != compressionSuccess) {
        failed_ = status == compressionEncoderFailed;
        return status;
    }

    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!frame || !packet) {
        return compressionAllocationFailed;
    }
    frame->format = kind_ == EncoderKind::vaapi ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    frame->width = width_;
    frame->height = height_;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return compressionAllocationFailed;
    }
    if (kind_ == EncoderKind::vaapi) {
        hardwareFrame_.reset(av_frame_alloc());
        if (!hardwareFrame_) {
            return compressionAllocationFailed;
        }
    }
    context_ = std::move(context);
    softwareFrame_ = std::move(frame);
    packet_ = std::move(packet);
    rate_ = RateReopening({settings_.averageBitRate, settings_.dataRateLimit});
    return compressionSuccess;
}

// Makes and opens a codec context with the settings as they are now, or for a still screen's
// keyframe.
CompressionStatus SessionCore::openCodec(CodecContextPtr& opened,
                                         const std::optional<StillOpening>& still) {
    CodecContextPtr context(avcodec_alloc_context3(codec_));
    if (!context) {
        return compressionAllocationFailed;
    }
    context->width = width_;
    context->height = height_;
    context->time_base = microsecondBase;
    context->framerate = AVRational{static_cast<int>(settings_.expectedFrameRate.value_or(60)), 1};
    context->gop_size = keyIntervalInfinite;
    if (!settings_.allowFrameReordering) {
        context->max_b_frames = 0;
    }
    if (kind_ == EncoderKind::x264 || kind_ == EncoderKind::x265) {
        auto cap = still ? RateCap{}
                         : x264RateCap(kind_, settings_.averageBitRate, settings_.dataRateLimit);
        context->rc_max_rate = cap.maxRate;
        context->rc_buffer_size = static_cast<int>(cap.bufferSize);
    } else {
        if (settings_.averageBitRate) {
            context->bit_rate = *settings_.averageBitRate;
        }
        if (settings_.dataRateLimit) {
            const auto cap = averageRateCap(settings_.averageBitRate, *settings_.dataRateLimit);
            context->rc_max_rate = cap.maxRate;
            context->rc_buffer_size = static_cast<int>(cap.bufferSize);
        }
    }
    // libyuv converts with the BT.601 matrix into limited range, in capture or here; say so in
    // the stream.
    context->colorspace = AVCOL_SPC_SMPTE170M;
    context->color_range = AVCOL_RANGE_MPEG;
    if (settings_.profileLevel && settings_.profileLevel->level != 0) {
        context->level = settings_.profileLevel->level;
    }

    AVDictionary* rawOptions = nullptr;
    const char* preset = settings_.speedOverQuality ? "ultrafast" : "veryfast";
    switch (kind_) {
    case EncoderKind::x264:
        context->pix_fmt = AV_PIX_FMT_YUV420P;
        context->thread_count = x264Threads_;
        av_dict_set(&rawOptions, "preset", preset, 0);
        if (settings_.realTime) {
            av_dict_set(&rawOptions, "tune", "zerolatency", 0);
        }
        av_dict_set(&rawOptions, "x264-params", x264Profile(settings_.profileLevel).params, 0);
        if (const char* ceiling = x264Profile(settings_.profileLevel).ceiling) {
            av_dict_set(&rawOptions, "profile", ceiling, 0);
        }
        av_dict_set(&rawOptions, "forced-idr", "1", 0);
        if (still) {
            av_dict_set(&rawOptions, "crf", std::to_string(still->quality).c_str(), 0);
        }
        break;
    case EncoderKind::x265: {
        context->pix_fmt = AV_PIX_FMT_YUV420P;
        av_dict_set(&rawOptions, "preset", preset, 0);
        if (settings_.realTime) {
            av_dict_set(&rawOptions, "tune", "zerolatency", 0);
        }
        av_dict_set(&rawOptions, "profile", "main", 0);
        av_dict_set(&rawOptions, "forced-idr", "1", 0);
        if (still) {
            av_dict_set(&rawOptions, "crf", std::to_string(still->quality).c_str(), 0);
        } else if (context->rc_max_rate > 0) {
            // Constant quality under the rate cap, as libx264 runs: at an average rate libx265
            // sharpens a still screen over tens of seconds, each of its pictures a little finer.
            av_dict_set(&rawOptions, "crf", std::to_string(x265Quality_).c_str(), 0);
        }
        // Without reordering, each picture refers to the one before it alone and reads no
        // motion from it, so that a repeat can stand in for that picture (HevcRepeatPictures).
        // Keyframes are IDR pictures (not open-GOP clean random access ones), which start the
        // picture order over, so that the repeats' numbering starts over with them too. Main
        // tier: libx265 would rather write a lower level in high tier than a higher level in main
        // tier, and a decoder of the higher level need not take the high tier. It matters once
        // the rate rises while running (the encoder reopens, below). The rate buffer starts a
        // quarter full: libx265 opens again at each new rate and its buffer holds two seconds;
        // from nine tenths, the keyframe that opens it and the pictures after it sent 2.8 MB in
        // half a second at 12 Mbit/s, as much as the link carries in two.
        std::string parameters =
            settings_.allowFrameReordering
                ? "keyint=-1:scenecut=0:open-gop=0:log-level=error:high-tier=0:vbv-init=0.25"
                : "keyint=-1:scenecut=0:open-gop=0:log-level=error:high-tier=0:vbv-init=0.25:"
                  "ref=1:"
                  "temporal-mvp=0";
        if (!x265Parameters_.empty()) {
            parameters += ":" + x265Parameters_;
        }
        av_dict_set(&rawOptions, "x265-params", parameters.c_str(), 0);
        break;
    }
    case EncoderKind::vaapi: {
        context->pix_fmt = AV_PIX_FMT_VAAPI;
        if (settings_.profileLevel) {
            context->profile = libavProfile(settings_.profileLevel->profile);
        }
        BufferRefPtr frames(av_hwframe_ctx_alloc(hardwareDevice_.get()));
        if (!frames) {
            return compressionAllocationFailed;
        }
        auto* framesContext = reinterpret_cast<AVHWFramesContext*>(frames->data);
        framesContext->format = AV_PIX_FMT_VAAPI;
        framesContext->sw_format = AV_PIX_FMT_NV12;
        framesContext->width = width_;
        framesContext->height = height_;
        // Surfaces for the picture being uploaded and those the encoder still reads.
        framesContext->initial_pool_size = 8;
        if (int error = av_hwframe_ctx_init(frames.get()); error < 0) {
            sessionLog().info("VAAPI surfaces for %{public}s %{public}d×%{public}d failed: "
                              "%{public}s",
                              codec_->name, width_, height_, averrorText(error));
            noteFailure(std::string("VAAPI surfaces for ") + codec_->name +
                        " failed: " + averrorText(error));
            return compressionAllocationFailed;
        }
        context->hw_frames_ctx = av_buffer_ref(frames.get());
        av_dict_set(&rawOptions, "async_depth", "1", 0);
        break;
    }
    }

    std::unique_ptr<AVDictionary, DictionaryDeleter> options(rawOptions);
    AVDictionary* openOptions = options.release();
    int error = avcodec_open2(context.get(), codec_, &openOptions);
    options.reset(openOptions);
    if (error < 0) {
        sessionLog().info("%{public}s did not open at %{public}d×%{public}d: %{public}s",
                          codec_->name, width_, height_, averrorText(error));
        noteFailure(std::string(codec_->name) + " did not open: " + averrorText(error));
        return compressionEncoderFailed;
    }
    opened = std::move(context);
    return compressionSuccess;
}

bool SessionCore::keyframeDue(std::int64_t presentationMicros) const {
    if (!lastKeyframeMicros_) {
        return false; // the first picture is a keyframe anyway
    }
    if (cadenceFrames_ > 0 && cadenceFrames_ < cadenceNoLimit &&
        picturesSinceKeyframe_ + 1 >= cadenceFrames_) {
        return true;
    }
    return cadenceSeconds_ > 0 &&
           static_cast<double>(presentationMicros - *lastKeyframeMicros_) >= cadenceSeconds_ * 1e6;
}

CompressionStatus SessionCore::fillPicture(const PixelBuffer& picture, AVFrame*& submitted) {
    auto upload = [&](const AVFrame* source) {
        av_frame_unref(hardwareFrame_.get());
        if (av_hwframe_get_buffer(context_->hw_frames_ctx, hardwareFrame_.get(), 0) < 0 ||
            av_hwframe_transfer_data(hardwareFrame_.get(), source, 0) < 0) {
            return compressionAllocationFailed;
        }
        submitted = hardwareFrame_.get();
        return compressionSuccess;
    };
    if (kind_ == EncoderKind::vaapi && picture.isPlanar()) {
        // Capture's NV12 planes go to the surface as they are, without a copy of ours first.
        FramePtr source(av_frame_alloc());
        if (!source) {
            return compressionAllocationFailed;
        }
        source->format = AV_PIX_FMT_NV12;
        source->width = picture.width();
        source->height = picture.height();
        for (int plane = 0; plane < 2; ++plane) {
            source->data[plane] = picture.mutableBaseAddressOfPlane(plane);
            source->linesize[plane] = picture.bytesPerRowOfPlane(plane);
        }
        return upload(source.get());
    }
    // make_writable keeps the contents when it has to copy.
    if (av_frame_make_writable(softwareFrame_.get()) < 0) {
        return compressionAllocationFailed;
    }
    auto* frame = softwareFrame_.get();
    if (picture.sharesPixelsWith(convertedPicture_)) {
        // The frame still holds its conversion.
        submitted = frame;
        return kind_ == EncoderKind::vaapi ? upload(frame) : compressionSuccess;
    }
    convertedPicture_ = PixelBuffer();
    const PlaneView y{frame->data[0], frame->linesize[0]};
    const PlaneView u{frame->data[1], frame->linesize[1]};
    bool converted = false;
    if (picture.isPlanar()) {
        // Capture already delivers 4:2:0 in the stream's matrix and range: only its chroma
        // pairs are split into the software encoders' planes.
        converted = copyNv12ToI420(picture, y, u, {frame->data[2], frame->linesize[2]});
    } else {
        converted = kind_ == EncoderKind::vaapi
                        ? convertBgrxToNv12(picture, y, u)
                        : convertBgrxToI420(picture, y, u, {frame->data[2], frame->linesize[2]});
    }
    if (!converted) {
        return compressionInvalidParameter;
    }
    convertedPicture_ = picture;
    submitted = frame;
    if (kind_ == EncoderKind::vaapi) {
        return upload(frame);
    }
    return compressionSuccess;
}

CompressionStatus SessionCore::encode(const PixelBuffer& picture, SampleTime presentationTime,
                                      std::optional<EncodeFrameOptions> options,
                                      CompressionOutputHandler handler) {
    std::lock_guard call(callMutex_);
    if (picture.empty() || picture.width() != width_ || picture.height() != height_ ||
        !presentationTime.valid || presentationTime.timescale <= 0) {
        return compressionInvalidParameter;
    }
    if (!context_) {
        if (auto status = open(); status != compressionSuccess) {
            return status;
        }
    }
    std::int64_t micros = av_rescale_q(presentationTime.value,
                                       AVRational{1, presentationTime.timescale}, microsecondBase);
    if (lastPresentationMicros_ && micros <= *lastPresentationMicros_) {
        return compressionInvalidParameter; // times must rise
    }
    const bool unchanged = !lastPicture_.empty() && picture.sharesPixelsWith(lastPicture_);
    const bool repeatable =
        unchanged && repeats_ && repeats_->canRepeat() && pending_.empty() && !keyframeNeeded_;
    const bool newLink = options && options->newLink;
    if (newLink) {
        rate_.newLink();
    }
    // A keyframe of the cadence is encoded when it falls due, on a still screen too: a tablet on
    // a cadence cannot ask for one, and it is what rebuilds its decoder.
    const bool asked = (options && options->forceKeyFrame) || newLink || keyframeNeeded_;
    const bool cadenceKeyframe = keyframeDue(micros);
    bool forced = asked || cadenceKeyframe;
    if (unchanged && !settled_ && localPicturesLeft_ == 0 &&
        micros - sharpeningSinceMicros_ >= sharpening_.longestMicros) {
        settled_ = true;
    }
    // A settled still screen's keyframe of the cadence: made once, then sent again.
    const bool stillKeyframe =
        repeatable && settled_ && cadenceKeyframe && !asked && keepsStillKeyframes();
    if (stillKeyframe && stillKeyframe_ && picturesSinceKeyframe_ > 0) {
        resendStillKeyframe(presentationTime, micros, std::move(handler));
        return compressionSuccess;
    }
    if (repeatable && !forced && (settled_ || micros < nextSharpeningMicros_)) {
        lastPresentationMicros_ = micros;
        deliverRepeat(presentationTime, std::move(handler));
        return compressionSuccess;
    }
    // A small change to a settled screen (a cursor, a typed letter) is refined where it is; a
    // small change while the screen is being sharpened leaves the sharpening as it goes.
    bool smallChange = false;
    if (!unchanged && repeats_ && !lastPicture_.empty()) {
        smallChange = changedPixels(picture, lastPicture_) <= sharpening_.smallChangePixels;
    }
    AVFrame* submitted = nullptr;
    if (auto status = fillPicture(picture, submitted); status != compressionSuccess) {
        return status;
    }
    submitted->pts = micros;
    if (stillKeyframe) {
        pending_.emplace(micros, PendingPicture{presentationTime, std::move(handler), unchanged});
        const auto status = encodeStillKeyframe(submitted, micros);
        if (status == compressionSuccess) {
            lastPresentationMicros_ = micros;
        } else {
            pending_.erase(micros);
        }
        return status;
    }
    if (leaveStillKeyframe(forced || (!unchanged && !smallChange), micros)) {
        forced = true;
    }
    forced = followRate(micros, forced) || forced;
    submitted->pict_type = forced ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (kind_ == EncoderKind::x264) {
        useX264Quality(unchanged);
    }
    if (!sendToEncoder(submitted)) {
        // Refused, it is not the decoder's last picture: nothing of it is kept.
        return compressionEncoderFailed;
    }
    lastPicture_ = picture;
    if (smallChange && settled_) {
        settled_ = false;
        localPicturesLeft_ = sharpening_.localPictures;
        nextSharpeningMicros_ = 0;
    } else if (!unchanged && !smallChange) {
        restartSharpening(micros);
        lastSizes_[0] = lastSizes_[1] = 0;
        stillAttempt_ = 0;
    }
    lastPresentationMicros_ = micros;
    pending_.emplace(micros, PendingPicture{presentationTime, std::move(handler), unchanged});
    drainPackets();
    // Its picture could not follow the repeats and was kept back: the same picture goes again,
    // as a keyframe, for the same output.
    if (keyframeNeeded_ && pending_.contains(micros)) {
        submitted->pict_type = AV_PICTURE_TYPE_I;
        if (sendToEncoder(submitted)) {
            drainPackets();
        }
    }
    return compressionSuccess;
}

void SessionCore::noteOpenedQuality() {
    constexpr double x264DefaultQuality = 23;
    if (!openedQuality_) {
        double opened = -1;
        av_opt_get_double(context_->priv_data, "crf", 0, &opened);
        openedQuality_ = opened >= 0 ? opened : x264DefaultQuality;
        qualityNow_ = *openedQuality_;
    }
}

// libx264 at constant quality codes its keyframes about three quantiser steps finer than its
// other pictures. A still screen is sharpened four steps finer than changes are coded (measured
// in bench/StillScreenBench; the rate cap still bounds it), which brings it to about the quality
// of a keyframe, and a little more; a change goes back to the quality the encoder opened with.
constexpr double x264SharpeningStep = 4;

void SessionCore::useX264Quality(bool stillScreen) {
    noteOpenedQuality();
    const double wanted = stillScreen ? *openedQuality_ - x264SharpeningStep : *openedQuality_;
    if (wanted != qualityNow_ && av_opt_set_double(context_->priv_data, "crf", wanted, 0) >= 0) {
        qualityNow_ = wanted;
    }
}

std::int64_t SessionCore::stillKeyframeBytes() const {
    const auto cap = x264RateCap(kind_, settings_.averageBitRate, settings_.dataRateLimit);
    return cap.maxRate > 0
               ? static_cast<std::int64_t>(static_cast<double>(cap.maxRate) * cadenceInterval() / 8)
               : std::numeric_limits<std::int64_t>::max();
}

bool SessionCore::stillKeyframeFits(const std::vector<std::vector<std::uint8_t>>& parameterSets,
                                    std::size_t bytes) const {
    auto limit = static_cast<double>(stillKeyframeLimit_);
    if (codecType_ == VideoCodecType::h264) {
        FormatDescription format;
        format.parameterSets = parameterSets;
        if (const auto level = h264Level(format)) {
            // It follows the picture before by a picture's time.
            if (const auto most =
                    h264LevelPictureBytes(*level, 1.0 / static_cast<double>(pictureRate()))) {
                limit = std::min(limit, static_cast<double>(*most));
            }
        }
    }
    return static_cast<double>(bytes) <= limit;
}

CompressionStatus SessionCore::encodeStillKeyframe(AVFrame* frame, std::int64_t micros) {
    // The quality the sharpening brings a still screen to.
    double sharpened = x265Quality_;
    if (kind_ == EncoderKind::x264) {
        noteOpenedQuality();
        sharpened = *openedQuality_ - x264SharpeningStep;
    }
    // The encoder opens again for the keyframe, without a rate buffer. The one libx264 runs with
    // has been emptied by the sharpening, and repeats do not fill it (the encoder counts its
    // buffer in its own pictures): a keyframe made in it came out at 12 dB on a dense page at
    // 1920×1200, 12 Mbit/s. A libx264 that opens a new buffer holds its first picture to about
    // 1.36 MB there, whatever the buffer's size, rate and level and the quality asked (45 dB).
    // The keyframe's size is checked instead: one larger than the interval's bits or than the
    // level allows a picture is not sent, and the same picture is encoded again coarser; last,
    // the encoder at the session's own quality and rate buffer, its keyframe taken whatever its
    // size (what a keyframe of the cadence is on a changing screen). Measured in
    // bench/StillScreenBench on that page: three steps finer than the sharpening, libx264's
    // keyframe (1.7 MB) is 51.3 dB and libx265's 47.7 dB, where a tablet that asks for
    // keyframes sees the page at 50.3 and 46.6 dB.
    const std::optional<StillOpening> openings[] = {
        StillOpening{sharpened - 3}, StillOpening{sharpened - 1}, StillOpening{sharpened + 1},
        StillOpening{sharpened + 3}, std::nullopt};
    stillKeyframeLimit_ = stillKeyframeBytes();
    bool sent = false;
    // After small changes only (a blinking cursor), the screen's keyframe starts at the quality
    // that fitted last time, not finer. The encoder opens again for it even so: one that has
    // coded pictures before puts its keyframe at a quality of its own, whatever quality it is
    // asked for (a cursor's keyframe came out 8 dB below the page's).
    for (std::size_t attempt = std::min(stillAttempt_, std::size(openings) - 1);
         attempt < std::size(openings); ++attempt) {
        const auto& opening = openings[attempt];
        CodecContextPtr reopened;
        if (openCodec(reopened, opening) != compressionSuccess) {
            sessionLog().info("%{public}s did not open for a still screen's keyframe",
                              codec_->name);
            continue;
        }
        // The encoder holds nothing back (no reordering, no lookahead); whatever it might goes
        // out before its successor starts.
        avcodec_send_frame(context_.get(), nullptr);
        drainPackets();
        context_ = std::move(reopened);
        qualityNow_ = opening ? opening->quality : openedQuality_.value_or(0);
        stillOpening_ = opening.has_value();
        if (kind_ == EncoderKind::x265) {
            // As after a reopening for a new rate: hand back what libx265's threads freed.
            malloc_trim(0);
        }
        frame->pict_type = AV_PICTURE_TYPE_I;
        stillKeyframeMicros_ = micros;
        stillKeyframeMayRetry_ = attempt + 1 < std::size(openings);
        stillKeyframeRejected_ = false;
        if (!sendToEncoder(frame)) {
            break;
        }
        drainPackets();
        if (!stillKeyframeRejected_) {
            sent = true;
            stillAttempt_ = attempt;
            break;
        }
    }
    stillKeyframeMicros_.reset();
    return sent ? compressionSuccess : compressionEncoderFailed;
}

bool SessionCore::leaveStillKeyframe(bool keyframeOrLargeChange, std::int64_t micros) {
    stillKeyframe_.reset();
    if (!stillOpening_ || !keyframeOrLargeChange) {
        // A small change, or its refinement, is coded where it is by the encoder that made the
        // keyframe, at the session's quality.
        return false;
    }
    // A keyframe is due, or the screen changed at large: the encoder opens again at the
    // session's rates, the picture its first, a keyframe. Without a rate buffer, the encoder that
    // made the still keyframe codes small changes only.
    CodecContextPtr reopened;
    if (openCodec(reopened) != compressionSuccess) {
        sessionLog().info("%{public}s did not open again at the session's rates", codec_->name);
        return false;
    }
    avcodec_send_frame(context_.get(), nullptr);
    drainPackets();
    context_ = std::move(reopened);
    qualityNow_ = openedQuality_.value_or(0);
    stillOpening_ = false;
    if (kind_ == EncoderKind::x265) {
        malloc_trim(0);
    }
    // libx265 opened at the rate wanted now: a rate change meanwhile is followed with it.
    const RateReopening::Rate wanted{settings_.averageBitRate, settings_.dataRateLimit};
    if (kind_ == EncoderKind::x265 && !(wanted == rate_.opened())) {
        rate_.reopened(micros, wanted);
    }
    return true;
}

void SessionCore::resendStillKeyframe(SampleTime presentationTime, std::int64_t micros,
                                      CompressionOutputHandler handler) {
    // An IDR picture, as when it went out first: it starts the repeats' numbering over, and the
    // encoder's next picture is numbered after the repeats that follow it.
    auto units = stillKeyframe_->units;
    repeats_->passEncoderPicture(units);
    picturesSinceKeyframe_ = 0;
    lastKeyframeMicros_ = micros;
    lastPresentationMicros_ = micros;
    auto sample = std::make_shared<SampleBuffer>();
    sample->dataBuffer = BlockBuffer(std::move(units));
    sample->presentationTime = presentationTime;
    sample->decodeTime = presentationTime;
    sample->formatDescription = stillKeyframe_->format;
    SampleAttachment attachment;
    attachment.notSync = false;
    attachment.dependsOnOthers = false;
    sample->attachments = std::vector<SampleAttachment>{attachment};
    output_->async([live = live_, handler = std::move(handler),
                    sample = std::shared_ptr<const SampleBuffer>(std::move(sample))] {
        if (live->load() && handler) {
            handler(compressionSuccess, sample);
        }
    });
}

bool SessionCore::sendToEncoder(AVFrame* frame) {
    int error = admitsPicture_ && !admitsPicture_(frame->pts)
                    ? AVERROR_EXTERNAL
                    : avcodec_send_frame(context_.get(), frame);
    if (error < 0) {
        sessionLog().debug("%{public}s refused a picture: %{public}s", codec_->name,
                           averrorText(error));
        return false;
    }
    return true;
}

void SessionCore::drainPackets() {
    for (;;) {
        int error = avcodec_receive_packet(context_.get(), packet_.get());
        if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) {
            return;
        }
        if (error < 0) {
            sessionLog().debug("%{public}s gave no packet: %{public}s", codec_->name,
                               averrorText(error));
            return;
        }
        deliver(*packet_);
        av_packet_unref(packet_.get());
    }
}

void SessionCore::dropPendingBefore(std::int64_t micros) {
    // Without reordering, output comes in picture order: a picture before this one that
    // produced nothing was dropped by the encoder.
    while (!pending_.empty() && pending_.begin()->first < micros) {
        auto handler = std::move(pending_.begin()->second.handler);
        pending_.erase(pending_.begin());
        output_->async([live = live_, handler = std::move(handler)] {
            if (live->load() && handler) {
                handler(compressionSuccess, nullptr);
            }
        });
    }
}

void SessionCore::deliver(const AVPacket& packet) {
    dropPendingBefore(packet.pts);
    auto found = pending_.find(packet.pts);
    if (found == pending_.end()) {
        return;
    }

    bool keyframe = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    const bool stillKeyframe = keyframe && stillKeyframeMicros_ == packet.pts;
    auto converted = lengthPrefixedFromAnnexB(
        codecType_, std::span<const std::uint8_t>(packet.data, packet.size));
    if (stillKeyframe && stillKeyframeMayRetry_ &&
        !stillKeyframeFits(converted.parameterSets, static_cast<std::size_t>(packet.size))) {
        // Too large: a coarser one is encoded for the same picture, and this one never goes out.
        sessionLog().debug("%{public}s: a still screen's keyframe of %{public}d bytes is too "
                           "large, at quality %{public}.1f",
                           codec_->name, packet.size, qualityNow_);
        stillKeyframeRejected_ = true;
        return;
    }
    if (!converted.parameterSets.empty() &&
        (!format_ || format_->parameterSets != converted.parameterSets)) {
        auto format = std::make_shared<FormatDescription>();
        format->codec = codecType_;
        format->width = width_;
        format->height = height_;
        format->parameterSets = std::move(converted.parameterSets);
        format_ = std::move(format);
        if (repeats_) {
            repeats_->useParameterSets(format_->parameterSets);
        }
    }
    if (repeats_) {
        // Until the keyframe that replaces a picture kept back, the encoder's pictures refer to
        // that one.
        const auto passage = keyframeNeeded_ && !keyframe
                                 ? RepeatPictures::Passage::broken
                                 : repeats_->passEncoderPicture(converted.units);
        if (passage == RepeatPictures::Passage::broken) {
            if (!keyframeNeeded_) {
                sessionLog().info("%{public}s: a picture that cannot follow the repeats is "
                                  "encoded again as a keyframe",
                                  codec_->name);
            }
            keyframeNeeded_ = true;
            // Its picture waits for the keyframe; one that is not encoded again is dropped.
            return;
        }
        if (keyframe) {
            keyframeNeeded_ = false;
        }
        if (found->second.unchanged && !stillKeyframe) {
            noteSharpening(keyframe, static_cast<std::size_t>(packet.size), packet.pts);
        }
    }
    PendingPicture picture = std::move(found->second);
    pending_.erase(found);
    if (keyframe) {
        picturesSinceKeyframe_ = 0;
        lastKeyframeMicros_ = packet.pts;
    } else {
        ++picturesSinceKeyframe_;
    }

    if (stillKeyframe && repeats_) {
        stillKeyframe_ = StillKeyframe{converted.units, format_};
    }
    auto sample = std::make_shared<SampleBuffer>();
    sample->dataBuffer = BlockBuffer(std::move(converted.units));
    sample->presentationTime = picture.presentationTime;
    sample->decodeTime = packet.dts == AV_NOPTS_VALUE || packet.dts == packet.pts
                             ? picture.presentationTime
                             : SampleTime::make(packet.dts, microsecondBase.den);
    sample->formatDescription = format_;
    SampleAttachment attachment;
    attachment.notSync = !keyframe;
    attachment.dependsOnOthers = !keyframe;
    if (packet.flags & AV_PKT_FLAG_DISPOSABLE) {
        attachment.isDependedOnByOthers = false;
    }
    sample->attachments = std::vector<SampleAttachment>{attachment};

    output_->async([live = live_, handler = std::move(picture.handler),
                    sample = std::shared_ptr<const SampleBuffer>(std::move(sample))] {
        if (live->load() && handler) {
            handler(compressionSuccess, sample);
        }
    });
}

void SessionCore::deliverRepeat(SampleTime presentationTime, CompressionOutputHandler handler) {
    const auto unit = repeats_->makeRepeat();
    ++picturesSinceKeyframe_;
    std::vector<std::uint8_t> units;
    units.reserve(unit.size() + 4);
    const auto size = static_cast<std::uint32_t>(unit.size());
    units.push_back(static_cast<std::uint8_t>(size >> 24));
    units.push_back(static_cast<std::uint8_t>(size >> 16));
    units.push_back(static_cast<std::uint8_t>(size >> 8));
    units.push_back(static_cast<std::uint8_t>(size));
    units.insert(units.end(), unit.begin(), unit.end());
    auto sample = std::make_shared<SampleBuffer>();
    sample->dataBuffer = BlockBuffer(std::move(units));
    sample->presentationTime = presentationTime;
    sample->decodeTime = presentationTime;
    sample->formatDescription = format_;
    SampleAttachment attachment;
    attachment.notSync = true;
    attachment.dependsOnOthers = true;
    sample->attachments = std::vector<SampleAttachment>{attachment};
    output_->async([live = live_, handler = std::move(handler),
                    sample = std::shared_ptr<const SampleBuffer>(std::move(sample))] {
        if (live->load() && handler) {
            handler(compressionSuccess, sample);
        }
    });
}

void SessionCore::noteSharpening(bool keyframe, std::size_t bytes, std::int64_t micros) {
    // The next picture of the still screen waits for the link to carry this one at the average
    // rate.
    const double rate =
        settings_.averageBitRate
            ? static_cast<double>(*settings_.averageBitRate)
            : RateReopening::peak({settings_.averageBitRate, settings_.dataRateLimit});
    const auto carried = [&] {
        return rate > 0
                   ? micros + static_cast<std::int64_t>(static_cast<double>(bytes) * 8e6 / rate)
                   : micros;
    };
    if (keyframe) {
        // Coarser than the pictures it replaces: the sharpening starts over, for a few of the
        // encoder's pictures at most (a cadence brings the next one in a second or two).
        restartSharpening(micros);
        localPicturesLeft_ = sharpening_.keyframePictures;
        nextSharpeningMicros_ = carried();
        return;
    }
    nextSharpeningMicros_ = carried();
    if (localPicturesLeft_ > 0 && --localPicturesLeft_ == 0) {
        settled_ = true;
    }
    if (bytes <= sharpening_.smallBytes || bytes == lastSizes_[0] || bytes == lastSizes_[1]) {
        // Nearly nothing, or as much as one of the two before: at a fine quality libx264 can go
        // round the same few corrections for good, each picture coding what the one before
        // undid, adding nothing.
        settled_ = settled_ || ++quietPictures_ >= sharpening_.quietPictures;
    } else {
        quietPictures_ = 0;
    }
    lastSizes_[1] = lastSizes_[0];
    lastSizes_[0] = keyframe ? 0 : bytes;
}

class LibavCompressionSession final : public CompressionSession {
public:
    explicit LibavCompressionSession(std::shared_ptr<SessionCore> core)
        : core_(std::move(core)) {}

    CompressionStatus setProperty(CompressionPropertyKey key,
                                  const CompressionPropertyValue& value) override {
        return call([&](SessionCore& core) { return core.setProperty(key, value); });
    }
    CompressionStatus prepareToEncodeFrames() override {
        return call([](SessionCore& core) { return core.prepare(); });
    }
    CompressionStatus encodeFrame(const PixelBuffer& picture, SampleTime presentationTime,
                                  SampleTime, std::optional<EncodeFrameOptions> options,
                                  CompressionOutputHandler handler) override {
        return call([&](SessionCore& core) {
            return core.encode(picture, presentationTime, options, std::move(handler));
        });
    }
    void invalidate() override { core_->invalidate(); }
    std::string failureText() const override { return core_->failure(); }

private:
    // The call keeps its own reference: a session dropped while the call hangs stays whole.
    template <class Work> CompressionStatus call(Work&& work) {
        std::shared_ptr<SessionCore> core = core_;
        if (!core->enter()) {
            return compressionInvalidSession;
        }
        struct Leave {
            SessionCore& core;
            ~Leave() { core.leave(); }
        } leave{*core};
        return work(*core);
    }

    std::shared_ptr<SessionCore> core_;
};

} // namespace

std::vector<std::string> LibavEncoderOptions::defaultRenderNodes() {
    std::vector<std::string> nodes;
    for (int index = 128; index < 136; ++index) {
        nodes.push_back("/dev/dri/renderD" + std::to_string(index));
    }
    return nodes;
}

LibavCompressionSessionCreator::LibavCompressionSessionCreator(LibavEncoderOptions options)
    : options_(std::move(options)) {}

CompressionSessionCreation
LibavCompressionSessionCreator::createSession(const CompressionSessionRequest& request) {
    routeLibavLog();
    // 4:2:0 pictures need even sides.
    if (request.width <= 0 || request.height <= 0 || request.width % 2 != 0 ||
        request.height % 2 != 0) {
        return {compressionInvalidParameter, nullptr,
                "a 4:2:0 picture needs even sides, not " + std::to_string(request.width) + "×" +
                    std::to_string(request.height)};
    }
    const auto& spec = request.encoderSpecification;
    bool hardware = spec && (spec->enableHardwareAcceleratedVideoEncoder ||
                             spec->requireHardwareAcceleratedVideoEncoder);
    bool hevc = request.codec == VideoCodecType::hevc;
    EncoderKind kind = hardware ? EncoderKind::vaapi : hevc ? EncoderKind::x265 : EncoderKind::x264;
    const char* name =
        hardware ? (hevc ? "hevc_vaapi" : "h264_vaapi") : (hevc ? "libx265" : "libx264");
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) {
        sessionLog().info("no %{public}s encoder in this libavcodec", name);
        return {compressionEncoderNotFound, nullptr,
                std::string("no ") + name + " encoder in this libavcodec"};
    }

    BufferRefPtr device;
    if (hardware) {
        // Why each present node refused; no node at all says so.
        std::string refusals;
        for (const auto& node : options_.renderNodes) {
            std::error_code ignored;
            if (!std::filesystem::exists(node, ignored)) {
                continue;
            }
            AVBufferRef* opened = nullptr;
            int error =
                av_hwdevice_ctx_create(&opened, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
            if (error >= 0) {
                device.reset(opened);
                break;
            }
            sessionLog().info("VAAPI on %{public}s: %{public}s", node, averrorText(error));
            refusals += (refusals.empty() ? "" : "; ") + node + ": " + averrorText(error);
        }
        if (!device) {
            sessionLog().info("no VAAPI render node for %{public}s", name);
            std::string failure = std::string("no VAAPI render node for ") + name;
            failure += " (" + (refusals.empty() ? std::string("none present") : refusals) + ")";
            return {compressionEncoderNotFound, nullptr, std::move(failure)};
        }
    }
    auto core = std::make_shared<SessionCore>(kind, codec, request.codec, request.width,
                                              request.height, options_, std::move(device));
    return {compressionSuccess, std::make_shared<LibavCompressionSession>(std::move(core)), {}};
}

} // namespace orvane::platform

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_LEAK_CHECKED 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define ORVANE_LEAK_CHECKED 1
#endif
#ifdef ORVANE_LEAK_CHECKED
// libx265 3.5 keeps a few of its frame-filter allocations past x265_encoder_close; they are
// its own, once per encoder, and would fail every leak-checked run that opens an HEVC session.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}
#endif
