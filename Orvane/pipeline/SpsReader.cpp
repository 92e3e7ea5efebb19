/*
 * Turns the sequence parameter set among a keyframe's parameter sets into a profile, level,
 * cropped size and luma depth. The set is picked by the NAL type in its first byte, then handed to
 * the H.264 or the HEVC reader. Both strip the emulation-prevention bytes first and then walk the
 * fields strictly in bitstream order, because where a field begins depends on the lengths and
 * values of those before it. Fields the summary does not need are therefore still decoded or
 * skipped. No state outlives a call.
 */
#include "Orvane/pipeline/SpsReader.hpp"

#include "Orvane/pipeline/RbspBitReader.hpp"

#include <algorithm>
#include <array>

namespace orvane {
namespace {

// The largest side that fits an unsigned 16-bit number.
constexpr std::int64_t maxSide = 65'535;

// Profiles whose SPS carries the chroma format, bit depths and scaling matrices.
constexpr std::array<std::uint64_t, 13> highProfiles{100, 110, 122, 244, 44,  83, 86,
                                                     118, 128, 138, 139, 134, 135};

// Runs on the size after cropping, so a crop as large as the picture, which gives 0 or less, is
// refused here too.
std::int64_t checkedSide(std::int64_t side) {
    if (side < 1 || side > maxSide) {
        throw MalformedParameterSet();
    }
    return side;
}

// A signed Exp-Golomb value from its code number: odd codes positive.
std::int64_t signedFromCode(std::uint64_t code) {
    // Codes 0, 1, 2, 3, 4 give 0, 1, -1, 2, -2.
    const auto half = static_cast<std::int64_t>((code + 1) / 2);
    return code % 2 == 1 ? half : -half;
}

// A scaling list carries no length, so its deltas must be decoded to find its end. Once nextScale
// becomes 0 the stream holds no more deltas for this list, and the remaining rounds read nothing.
void skipScalingList(RbspBitReader& reader, int size) {
    std::int64_t lastScale = 8;
    std::int64_t nextScale = 8;
    for (int j = 0; j < size; ++j) {
        if (nextScale != 0) {
            const std::int64_t delta = signedFromCode(reader.readUnsignedExpGolomb());
            // The inner remainder is negative for a large negative delta, so 256 is added and the
            // remainder taken again, which lands in 0 to 255. With lastScale 8 and delta -300 the
            // sum is -36, and the result 220.
            nextScale = ((lastScale + delta + 256) % 256 + 256) % 256;
        }
        if (nextScale != 0) {
            lastScale = nextScale;
        }
    }
}

} // namespace

SpsSummary readH264Sps(std::span<const std::uint8_t> nalUnit) {
    RbspBitReader reader(rbspOf(nalUnit));
    // The H.264 NAL header is one byte, and rbspOf leaves it in place.
    reader.skipBits(8);
    const std::uint64_t profileIdc = reader.readBits(8);
    const std::uint64_t constraints = reader.readBits(8);
    const std::uint64_t levelIdc = reader.readBits(8);
    // The constraint flags start at the top bit with set 0, so set 1 is 0x40 and set 3 is 0x10.
    const bool constraintSet1 = (constraints & 0x40) != 0;
    const bool constraintSet3 = (constraints & 0x10) != 0;

    SpsSummary summary;
    switch (profileIdc) {
    case 66:
        // Profile 66 counts as constrained baseline only with this flag; plain baseline is
        // refused.
        if (!constraintSet1) {
            throw MalformedParameterSet();
        }
        summary.profile = 1;
        break;
    case 77:
        summary.profile = 2;
        break;
    case 100:
        summary.profile = 3;
        break;
    default:
        throw MalformedParameterSet();
    }

    reader.readUnsignedExpGolomb(); // seq_parameter_set_id
    // The values that hold when the profile does not carry these fields: 4:2:0 chroma and 8-bit
    // luma.
    std::uint64_t chromaFormat = 1;
    std::uint64_t bitDepthLumaMinus8 = 0;
    if (std::find(highProfiles.begin(), highProfiles.end(), profileIdc) != highProfiles.end()) {
        chromaFormat = reader.readUnsignedExpGolomb();
        if (chromaFormat > 3) {
            throw MalformedParameterSet();
        }
        if (chromaFormat == 3) {
            reader.skipBits(1); // separate_colour_plane_flag
        }
        bitDepthLumaMinus8 = reader.readUnsignedExpGolomb();
        if (bitDepthLumaMinus8 > 6) {
            throw MalformedParameterSet();
        }
        reader.readUnsignedExpGolomb(); // bit_depth_chroma_minus8
        reader.skipBits(1);             // qpprime_y_zero_transform_bypass_flag
        if (reader.readFlag()) {        // seq_scaling_matrix_present_flag
            // The first six lists are 4x4 with 16 entries and the rest 8x8 with 64. Chroma format
            // 3 (4:4:4) has six of the larger kind, the others two.
            const int lists = chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                if (reader.readFlag()) {
                    skipScalingList(reader, i < 6 ? 16 : 64);
                }
            }
        }
    }

    reader.readUnsignedExpGolomb(); // log2_max_frame_num_minus4
    const std::uint64_t pocType = reader.readUnsignedExpGolomb();
    if (pocType == 0) {
        reader.readUnsignedExpGolomb(); // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        reader.skipBits(1);             // delta_pic_order_always_zero_flag
        // This offset and those after it are signed, but a signed code is as long as an unsigned
        // one, so reading them unsigned keeps the position right while the value is dropped.
        reader.readUnsignedExpGolomb(); // offset_for_non_ref_pic
        reader.readUnsignedExpGolomb(); // offset_for_top_to_bottom_field
        const std::uint64_t cycle = reader.readUnsignedExpGolomb();
        // Each offset takes at least one bit, so a hostile count ends at the data's end.
        for (std::uint64_t i = 0; i < cycle; ++i) {
            reader.readUnsignedExpGolomb(); // offset_for_ref_frame
        }
    }

    reader.readUnsignedExpGolomb(); // max_num_ref_frames
    reader.skipBits(1);             // gaps_in_frame_num_value_allowed_flag
    // Both sizes are stored minus one, in units of 16 pixels.
    const auto widthInMbs = static_cast<std::int64_t>(reader.readUnsignedExpGolomb()) + 1;
    const auto heightInMapUnits = static_cast<std::int64_t>(reader.readUnsignedExpGolomb()) + 1;
    const std::int64_t frameMbsOnly = reader.readFlag() ? 1 : 0;
    if (frameMbsOnly == 0) {
        reader.skipBits(1); // mb_adaptive_frame_field_flag
    }
    reader.skipBits(1); // direct_8x8_inference_flag

    std::int64_t left = 0;
    std::int64_t right = 0;
    std::int64_t top = 0;
    std::int64_t bottom = 0;
    if (reader.readFlag()) {
        left = static_cast<std::int64_t>(reader.readUnsignedExpGolomb());
        right = static_cast<std::int64_t>(reader.readUnsignedExpGolomb());
        top = static_cast<std::int64_t>(reader.readUnsignedExpGolomb());
        bottom = static_cast<std::int64_t>(reader.readUnsignedExpGolomb());
    }
    const std::int64_t cropUnitX = chromaFormat == 1 || chromaFormat == 2 ? 2 : 1;
    // With frameMbsOnly 0 a map unit spans two macroblock rows of the frame, so the height and the
    // vertical crop unit both double. For a 1080-line frame in 4:2:0, 68 map units give 1088
    // lines, and a bottom crop of 4 units of 2 lines leaves 1080.
    const std::int64_t cropUnitY = (2 - frameMbsOnly) * (chromaFormat == 1 ? 2 : 1);
    // Every term stays below 2^36: Exp-Golomb values are below 2^31.
    summary.width = checkedSide(16 * widthInMbs - cropUnitX * (left + right));
    summary.height =
        checkedSide(16 * heightInMapUnits * (2 - frameMbsOnly) - cropUnitY * (top + bottom));

    summary.level = static_cast<std::uint8_t>(levelIdc);
    // Baseline and main share level number 11 between levels 1.1 and 1b, and only constraint flag
    // 3 tells them apart.
    if (levelIdc == 11 && constraintSet3 && (profileIdc == 77 || profileIdc == 66)) {
        summary.level = 9; // level 1b
    }
    summary.bitDepth = static_cast<int>(bitDepthLumaMinus8) + 8;
    return summary;
}

SpsSummary readHevcSps(std::span<const std::uint8_t> nalUnit) {
    RbspBitReader reader(rbspOf(nalUnit));
    reader.skipBits(16); // NAL header
    reader.skipBits(4);  // sps_video_parameter_set_id
    // Three bits give at most 7, which keeps the loops below inside the eight-entry arrays.
    const auto maxSubLayersMinus1 = static_cast<unsigned>(reader.readBits(3));
    reader.skipBits(1); // sps_temporal_id_nesting_flag

    // profile_tier_level
    reader.skipBits(3); // general_profile_space, general_tier_flag
    const std::uint64_t profileIdc = reader.readBits(5);
    // The 32 compatibility flags and 48 further bits stand between the profile and the level.
    reader.skipBits(32 + 48);
    const std::uint64_t levelIdc = reader.readBits(8);
    std::array<bool, 8> profilePresent{};
    std::array<bool, 8> levelPresent{};
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = reader.readFlag();
        levelPresent[i] = reader.readFlag();
    }
    if (maxSubLayersMinus1 > 0) {
        // Once there is a sub-layer, the flag pairs are padded to eight. With 2 sub-layers, two
        // pairs were read and the other six, 12 bits, are skipped.
        reader.skipBits(2 * (8 - std::uint64_t{maxSubLayersMinus1}));
    }
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        // A sub-layer's 88 profile bits and 8 level bits are present only where its flags say so.
        reader.skipBits((profilePresent[i] ? 88 : 0) + (levelPresent[i] ? 8 : 0));
    }
    // HEVC stores thirty times the level, so 4.1 arrives as 123 and leaves as 41. A number not
    // divisible by 3 has no exact counterpart in the summary.
    if (profileIdc != 1 || levelIdc % 3 != 0) {
        throw MalformedParameterSet();
    }

    reader.readUnsignedExpGolomb(); // sps_seq_parameter_set_id
    const std::uint64_t chromaFormat = reader.readUnsignedExpGolomb();
    if (chromaFormat > 3) {
        throw MalformedParameterSet();
    }
    if (chromaFormat == 3) {
        reader.skipBits(1); // separate_colour_plane_flag
    }
    // Unlike H.264, the size is stored directly in luma pixels.
    const auto picWidth = static_cast<std::int64_t>(reader.readUnsignedExpGolomb());
    const auto picHeight = static_cast<std::int64_t>(reader.readUnsignedExpGolomb());
    std::int64_t left = 0;
    std::int64_t right = 0;
    std::int64_t top = 0;
    std::int64_t bottom = 0;
    if (reader.readFlag()) {
        left = static_cast<std::int64_t>(reader.readUnsignedExpGolomb());
        right = static_cast<std::int64_t>(reader.readUnsignedExpGolomb());
        top = static_cast<std::int64_t>(reader.readUnsignedExpGolomb());
        bottom = static_cast<std::int64_t>(reader.readUnsignedExpGolomb());
    }
    // Crop offsets count chroma samples: in 4:2:0 a height of 1088 with a bottom offset of 4 gives
    // 1080.
    const std::int64_t subWidth = chromaFormat == 1 || chromaFormat == 2 ? 2 : 1;
    const std::int64_t subHeight = chromaFormat == 1 ? 2 : 1;
    const std::uint64_t bitDepthLumaMinus8 = reader.readUnsignedExpGolomb();
    if (bitDepthLumaMinus8 > 6) {
        throw MalformedParameterSet();
    }

    SpsSummary summary;
    summary.profile = 16;
    summary.level = static_cast<std::uint8_t>(levelIdc / 3);
    summary.width = checkedSide(picWidth - subWidth * (left + right));
    summary.height = checkedSide(picHeight - subHeight * (top + bottom));
    summary.bitDepth = static_cast<int>(bitDepthLumaMinus8) + 8;
    return summary;
}

SpsSummary spsOfParameterSets(std::span<const SharedBytes> parameterSets, VideoCodec codec) {
    for (const auto& set : parameterSets) {
        // The type check reads the first byte, so an empty set must be passed over before it.
        if (set.empty()) {
            continue;
        }
        const std::uint8_t first = set.bytes()[0];
        // The H.264 type is the low five bits; 7 is an SPS.
        if (codec == VideoCodec::h264 && (first & 0x1F) == 7) {
            return readH264Sps(set.bytes());
        }
        // The HEVC type is the six bits above the lowest one; an SPS is type 33, which shifted
        // left by one is 0x42.
        if (codec == VideoCodec::hevc && (first & 0x7E) == 0x42) {
            return readHevcSps(set.bytes());
        }
    }
    throw MalformedParameterSet();
}

} // namespace orvane
