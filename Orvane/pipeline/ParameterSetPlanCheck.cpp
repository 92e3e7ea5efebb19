/*
 * Holds a keyframe's SPS against the plan and stops at the first difference, so the order of the
 * checks decides which reason is reported. The codec is compared first because the parameter sets
 * are then parsed by that codec's rules. Profile, level, size and bit depth follow, all taken from
 * the one parsed summary.
 */
#include "Orvane/pipeline/ParameterSetPlanCheck.hpp"

#include "Orvane/pipeline/RbspBitReader.hpp"
#include "Orvane/pipeline/SpsReader.hpp"
#include "Orvane/shared/PixelSize.hpp"
#include "OrvaneTransport/VideoLadder.hpp"

namespace orvane {
namespace {

std::string planned(const std::string& what, std::int64_t found, std::int64_t plan) {
    return what + " " + std::to_string(found) + " planned " + std::to_string(plan);
}

} // namespace

std::optional<std::string>
parameterSetPlanCheck(const std::optional<std::vector<SharedBytes>>& parameterSets,
                      VideoCodec codec, const VideoMode& plan) {
    if (codec != plan.codec) {
        return "codec " + std::string(videoCodecText(codec)) + " planned " +
               std::string(videoCodecText(plan.codec));
    }
    if (!parameterSets) {
        return "no parameter sets";
    }
    SpsSummary sps;
    try {
        sps = spsOfParameterSets(*parameterSets, codec);
    } catch (const MalformedParameterSet&) {
        return "unreadable SPS";
    }
    // The profile has to match exactly; a lower one is a difference too.
    if (sps.profile != plan.profile) {
        return planned("profile", sps.profile, plan.profile);
    }
    // A lower level passes: 40 against a planned 41 is accepted, 51 is reported. H.264 level 9,
    // which is level 1b, passes whatever level is planned.
    const bool level1b = plan.codec == VideoCodec::h264 && sps.level == 9;
    if (sps.level > plan.level && !level1b) {
        return planned("level", sps.level, plan.level);
    }
    const PixelSize found{sps.width, sps.height};
    const auto& ladder = transport::VideoLadder::sizes;
    if (plan.ladderIndex < 0 || static_cast<std::size_t>(plan.ladderIndex) >= ladder.size()) {
        // Plans come from the ladder; a stray index must not read past it.
        return "size " + found.description() + " planned ladder index " +
               std::to_string(plan.ladderIndex);
    }
    const auto rung = ladder[static_cast<std::size_t>(plan.ladderIndex)];
    PixelSize expected{rung.width, rung.height};
    // A tall plan uses the same rung turned on its side: 1920×1200 is then expected as 1200×1920.
    if (plan.shape == VideoShape::tall) {
        std::swap(expected.width, expected.height);
    }
    if (found != expected) {
        return "size " + found.description() + " planned " + expected.description();
    }
    if (sps.bitDepth != 8) {
        return "bit depth " + std::to_string(sps.bitDepth) + " planned 8";
    }
    return std::nullopt;
}

} // namespace orvane
