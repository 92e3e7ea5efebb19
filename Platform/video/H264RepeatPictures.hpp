#pragma once

// Pictures that tell an H.264 decoder nothing changed: one P slice whose macroblocks are all
// skipped, so that the decoder shows its last picture again. libx264 spends nearly as much on an
// unchanged picture as on a changed one; such a repeat costs a few bytes and no encoding.
//
// A repeat is a reference picture numbered after the one before it. The encoder does not know
// of the repeats, so the frame numbers of its later slices are moved on by the repeats sent
// since its last keyframe (an IDR picture starts the numbering over).
//
// Only streams in which this is simple and exact are served: progressive pictures, one
// reference frame (the encoder's next picture refers to the repeat, which shows the same
// pixels as its own last one), picture order taken from the frame numbers (type 2), no
// weighted prediction, no slice groups, no scaling matrices. Otherwise canRepeat() is false.
// A repeat refers to the last reference picture, so it follows only a picture that is one: after
// a picture the decoder does not keep, it would show the one before that.
//
// Not thread-safe: the session uses it under its call lock.

#include "Platform/video/RepeatPictures.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvane::platform {

class H264RepeatPictures final : public RepeatPictures {
public:
    // SPS and PPS.
    void useParameterSets(const std::vector<std::vector<std::uint8_t>>& sets) override;
    bool canRepeat() const override;
    // One P slice.
    std::vector<std::uint8_t> makeRepeat() override;
    Passage passEncoderPicture(std::vector<std::uint8_t>& lengthPrefixedUnits) override;

    // The parts of the parameter sets that a repeat's slice is written from.
    struct Stream {
        std::uint32_t ppsID = 0;
        std::uint32_t log2MaxFrameNum = 4;
        std::uint32_t macroblocks = 0;
        bool redundantPictureCount = false;
        bool deblockingControl = false;
        bool cabac = false;
        std::int32_t initialQpMinus26 = 0;
        bool operator==(const Stream&) const = default;
    };
    // The stream's parts, when the parameter sets describe one this serves.
    static std::optional<Stream> readStream(std::span<const std::uint8_t> sps,
                                            std::span<const std::uint8_t> pps);

private:
    // Reads one slice, and renumbers it into `replacement` when it must be; false when it could
    // not be read.
    bool passSlice(std::span<const std::uint8_t> unit,
                   std::optional<std::vector<std::uint8_t>>& replacement);

    std::optional<Stream> stream_;
    // The frame number of the last reference picture the decoder saw, whether the last picture
    // was one, and what the encoder's frame numbers are moved on by.
    std::optional<std::uint32_t> lastFrameNum_;
    bool lastIsReference_ = false;
    std::uint32_t shift_ = 0;
    std::uint8_t referenceIdc_ = 2;
    // Since the encoder's last keyframe: repeats went out; a picture could not be followed.
    bool repeated_ = false;
    bool broken_ = false;
};

} // namespace orvane::platform
