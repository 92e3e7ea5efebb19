#pragma once

// Compression sessions on libavcodec. A session that asks for a hardware encoder (enabled or
// required by its encoder choice) gets VAAPI (h264_vaapi, hevc_vaapi) on the first render node
// that opens, and fails with compressionEncoderNotFound where there is none; a session with no
// encoder choice gets the software encoders, libx264 for H.264 and libx265 for HEVC.
//
// How the session's calls map onto libavcodec:
//  - Properties set before the start are kept and applied when the codec opens (at
//    prepareToEncodeFrames() or the first encode): real time → tune zerolatency; no frame
//    reordering → no B-frames; speed over quality → preset ultrafast (veryfast otherwise);
//    profile and level (on libx264 the profile's defining tool is turned on, so that the
//    stream carries the asked profile, not the lowest one its tools need); expected frame
//    rate → the codec's frame rate. The base-layer fractions have no counterpart and answer
//    compressionPropertyNotSupported.
//  - Rates. libx264 cannot change an average (ABR) rate once it runs, only its rate buffer
//    (VBV); so it runs at constant quality under a VBV cap: maximum rate = the average bit
//    rate, or the data-rate limit's rate when lower. The stream spends less than the average on
//    still or simple pictures. libx265 runs the same way (its constant quality from
//    LibavEncoderOptions), in main tier; VAAPI takes the average as its ABR target and the
//    limit's rate as its VBV's maximum. A rate buffer holds a second of the average (libx265:
//    two; never more than the limit's bytes): the stream goes out as it is made, and a picture
//    that took seconds of the link's time would hold up all behind it.
//  - The keyframe cadence (MaxKeyFrameInterval, MaxKeyFrameIntervalDuration) is the session's
//    own: the encoders run without periodic keyframes or scene-cut keyframes, and the session
//    forces one when the interval in frames or the duration has passed since the last
//    keyframe, on a still screen too. 0 and 2147483647 frames, and a duration of 0, mean no
//    limit. It can change at any time.
//  - While running, the average bit rate and the data-rate limits can change on the software
//    encoders. libx264's cap is reconfigured between pictures (when the session started with a
//    rate at all; an encoder opened for a still screen's keyframe, which has none, leaves it to
//    the encoder opened after it). libx265 (3.5) keeps the rate it opened with
//    (x265_encoder_reconfig takes a new one and goes on at the old), so the session opens it
//    again at the new one, its first picture a keyframe, when RateReopening says: with a
//    keyframe of the cadence where there is one, and few times whatever the link does; and at
//    once with the keyframe that starts a new link's stream (EncodeFrameOptions::newLink), whose
//    rate owes nothing to the last link's. The rest of the stream does not notice: the new
//    encoder's keyframe carries its parameter sets as any does.
//    VAAPI answers compressionPropertyNotSupported, as does every other property.
//  - B,G,R,X pictures are converted with libyuv to I420 (software) or NV12 (VAAPI); '420v'
//    pictures are only copied into I420 (software) or uploaded as they are (VAAPI). Both are
//    encoded within the encode call, so a wedged encoder holds that call. Outputs go to the
//    session's output thread ("com.orvane.mac.encode.output"), each to its picture's handler.
//  - Unchanged pictures (the same pixels as the picture before, which the producer never
//    writes into once handed on) are not converted again. On libx264's and libx265's streams
//    they are encoded again while the encoder still sharpens what the last change (or keyframe)
//    left, each once the link has had the time to carry the one before: until its pictures of
//    the unchanged screen have stayed small for a while, or some seconds have passed since the
//    change (LibavEncoderOptions). Then they are not encoded: each becomes a picture of skipped
//    blocks that repeats the last one (H264RepeatPictures, HevcRepeatPictures), and the
//    encoder's later slices are renumbered after them. A small change to a settled screen (a
//    blinking cursor) is encoded and refined where it is, and the rest stays as sharp as it
//    was, not sharpened all over again. An encoder picture that cannot be renumbered after
//    repeats is never sent: the picture is encoded again at once as a keyframe, and nothing is
//    repeated until it has been. libx264 sharpens a still screen at a finer constant quality
//    than it codes changes at: the quality its keyframes would bring. Without frame reordering
//    libx265 is asked for one reference and no temporal motion vector prediction, which a
//    repeat needs to stand in for the encoder's own last picture.
//  - A keyframe of the cadence on a settled still screen (libx264, libx265) is encoded once, by
//    the encoder opened again for it at a constant quality finer than the sharpening brought
//    the screen and without a rate buffer (a still screen leaves the link idle: the keyframe may
//    take the bits of the cadence's interval); one that comes out larger than that, or than the
//    stream's level allows a picture, is not sent, and the picture is encoded again coarser. The
//    same keyframe's bytes go out again at each keyframe the cadence brings while the screen
//    stays as it is, with the repeats between: the tablet's picture is as sharp in the keyframe
//    and before the next as for a tablet that asks for keyframes, and the encoder codes nothing
//    more. Small changes after it (a cursor) are coded by that encoder; the next keyframe that
//    falls due on a changing screen, or a larger change, opens the encoder again at the
//    session's rates, that picture a keyframe.
//  - Output: libavcodec's Annex B packets become samples of length-prefixed units (4-byte
//    lengths); the parameter sets that a keyframe carries inline are taken out of its data and
//    kept in the format description, which every sample carries. Keyframes have no "not sync"
//    attachment set; other pictures have notSync true.
//
// Lifetime: each call holds the session's state while it runs, so the codec context is freed
// only once no call is in flight, by the last call out or by invalidate(). A session given up
// inside a hung call is therefore leaked with that call, never freed under it.

#include "Platform/video/CompressionSession.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvane::platform {

struct LibavEncoderOptions {
    // Render nodes tried for the hardware encoders, in order.
    std::vector<std::string> renderNodes = defaultRenderNodes();
    // libx264's threads (sliced, with zerolatency); 0 lets libx264 choose. The default was
    // chosen by measurement (bench/VideoEncodeBench).
    int x264Threads = 4;
    // A still screen: the encoder codes the unchanged picture again, each time once the link
    // has had the time to carry the one before at the average rate, until this many of its
    // pictures in a row have come out small (it has nothing left to sharpen), or until this long
    // after the last change; then the picture is repeated by hand. Chosen by measurement
    // (bench/StillScreenBench): at constant quality libx264 sharpens a changed page in a picture
    // or two; libx265 goes on refining a little in picture after picture for a while, a keyframe
    // most of all.
    int quietPictures = 6;
    int hevcQuietPictures = 12;
    std::chrono::microseconds longestSharpening = std::chrono::seconds(10);
    // A change to a settled screen within this share of its pixels (the rectangle around it: a
    // blinking cursor, a typed word) is refined by this many of the encoder's pictures of the
    // unchanged screen and then repeated again; the rest of the screen is as sharp as it was.
    double smallChangeShare = 1.0 / 64;
    int localPictures = 1;
    // A keyframe that falls due while a still screen is still being sharpened is sharpened
    // with this many of the encoder's pictures at most (a keyframe of a settled screen is made
    // once, sharp, and sent again: see the session's notes).
    int keyframePictures = 12;
    // libx265's constant quality (crf) under the rate cap.
    double x265Quality = 20;
    // libx265 parameters added after the session's own ("name=value:name=value"). Tests use it
    // for an encoder that keeps more references than a repeat can stand in for.
    std::string x265Parameters;
    // Asked before each picture goes to the encoder, with its presentation time in
    // microseconds: false makes the encoder refuse it, as a failing encoder does. For tests.
    std::function<bool(std::int64_t presentationMicros)> admitsPicture;

    static std::vector<std::string> defaultRenderNodes();
};

class LibavCompressionSessionCreator final : public CompressionSessionCreator {
public:
    explicit LibavCompressionSessionCreator(LibavEncoderOptions options = {});

    CompressionSessionCreation createSession(const CompressionSessionRequest& request) override;

private:
    LibavEncoderOptions options_;
};

} // namespace orvane::platform
