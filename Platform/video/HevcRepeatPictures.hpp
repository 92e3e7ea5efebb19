#pragma once

// Pictures that tell an HEVC decoder nothing changed: one P slice whose coding units are all
// skipped with the one merge candidate a picture without motion has, zero motion from the
// picture before, so that the decoder shows its last picture again. libx265 spends nearly as
// much on an unchanged picture as on a changed one; such a repeat costs a few dozen bytes, and
// the slice data is the same for every repeat of a stream, so it is written once.
//
// A repeat is a reference picture, its picture order count one after the picture before it,
// which it refers to; it keeps the picture before that one too when the last picture kept it
// (libx265 keeps the two pictures before it even when it refers to one). The encoder does not
// know of the repeats, so the picture order counts of its later slices are moved on by the
// repeats sent since its last IDR picture; its next picture then refers to the last repeat,
// which holds the same samples as the encoder's own last picture.
//
// Only streams in which this is simple and exact are served: no reordering and at most three
// pictures in the decoded picture buffer, no temporal motion vector prediction (the encoder's
// next picture would otherwise read the motion of a repeat, where it expects its own last
// picture's), no weighted prediction, no tiles, no lossless coding units, no scaling lists, no
// extensions, no separate colour planes; otherwise canRepeat() is false. Each of the encoder's
// slices must refer to the picture before it alone (P slices with one active reference, the
// first of the set) and keep no more than the two before it. The parameter sets do not show
// how many pictures the slices refer to (libx265 writes the same sets for one reference and
// for two), so the encoder is asked for one; a slice that refers to more stops the repeats, and
// after repeats its picture cannot be sent (passEncoderPicture says so).
//
// Wavefront rows (entropy coding sync) are served: each row is its own substream, its
// arithmetic coder started from the row above as the decoder expects, and the slice header
// gives the rows' entry points.
//
// Not thread-safe: the session uses it under its call lock.

#include "Platform/video/RepeatPictures.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvane::platform {

class HevcRepeatPictures final : public RepeatPictures {
public:
    // SPS and PPS (the VPS is not read).
    void useParameterSets(const std::vector<std::vector<std::uint8_t>>& sets) override;
    bool canRepeat() const override;
    // One slice segment of a trailing picture.
    std::vector<std::uint8_t> makeRepeat() override;
    Passage passEncoderPicture(std::vector<std::uint8_t>& lengthPrefixedUnits) override;

    // A short-term reference picture set: the picture order count differences before and
    // after the picture, nearest first, and whether the picture itself refers to each.
    struct ReferenceSet {
        std::vector<std::int32_t> before;
        std::vector<bool> beforeUsed;
        std::vector<std::int32_t> after;
        std::vector<bool> afterUsed;
        bool operator==(const ReferenceSet&) const = default;
    };

    // The parts of the parameter sets that slice headers are read and written with.
    struct Stream {
        std::uint32_t ppsID = 0;
        std::uint32_t width = 0; // luma samples, as coded (before cropping)
        std::uint32_t height = 0;
        std::uint32_t log2CtbSize = 4;
        std::uint32_t log2MinCbSize = 3;
        std::uint32_t log2MaxPocLsb = 4;
        // Pictures the decoder holds, the one being decoded included.
        std::uint32_t pictureBuffer = 1;
        std::vector<ReferenceSet> referenceSets; // the SPS's
        bool longTermReferences = false;
        std::uint32_t longTermReferencesInSps = 0;
        bool chroma = true;
        bool sampleAdaptiveOffset = false;
        bool dependentSliceSegments = false;
        bool outputFlagPresent = false;
        std::uint32_t extraSliceHeaderBits = 0;
        bool cabacInitPresent = false;
        std::uint32_t defaultActiveReferences = 1;
        bool listsModification = false;
        std::int32_t initialQp = 26;
        bool sliceChromaQpOffsets = false;
        bool loopFilterAcrossSlices = false;
        bool deblockingOverride = false;
        bool deblockingDisabled = false;
        bool entropyCodingSync = false;
        bool sliceHeaderExtension = false;
        bool operator==(const Stream&) const = default;
    };
    // The stream's parts, when the parameter sets describe one this serves.
    static std::optional<Stream> readStream(std::span<const std::uint8_t> sps,
                                            std::span<const std::uint8_t> pps);

private:
    // Reads one slice segment, and renumbers it into `replacement` when it must be; false when
    // it could not be read or refers to pictures a repeat would stand in for wrongly.
    bool passSlice(std::span<const std::uint8_t> unit,
                   std::optional<std::vector<std::uint8_t>>& replacement);
    void writeSliceData();

    std::optional<Stream> stream_;
    // The rows' substreams of a repeat's slice data, emulation-prevented (one substream
    // without wavefront rows).
    std::vector<std::vector<std::uint8_t>> substreams_;
    // The picture order count (its low bits) the decoder saw last, whether that picture may be
    // referred to, and what the encoder's are moved on by.
    std::optional<std::uint32_t> lastPocLsb_;
    bool lastIsReference_ = false;
    bool lastKeepsPredecessor_ = false;
    std::uint32_t shift_ = 0;
    // Since the encoder's last IDR picture: repeats went out; a picture could not be followed.
    bool repeated_ = false;
    bool broken_ = false;
};

} // namespace orvane::platform
