// Fuzzes the SPS readers and the plan check with parameter sets as an encoder could hand them
// out. Input: one byte choosing the codec and the plan, then an Annex B list of units.
//
// Properties, each a crash when broken:
// - the readers either return or throw MalformedParameterSet; anything else escapes and aborts.
// - what they return lies in range: a profile of the video modes, sides from 1 to 65,535, a bit
//   depth from 8 to 14, an HEVC level of at most 85.
// - the plan check never throws, and answers none only for a readable SPS that matches.

#include "Orvane/pipeline/ParameterSetPlanCheck.hpp"
#include "Orvane/pipeline/RbspBitReader.hpp"
#include "Orvane/pipeline/SpsReader.hpp"
#include "OrvaneTransport/VideoLadder.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

namespace {

using namespace orvane;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::vector<SharedBytes> split(std::span<const std::uint8_t> stream) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<SharedBytes> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        units.emplace_back(std::vector<std::uint8_t>(stream.begin() + std::ptrdiff_t(starts[k]),
                                                     stream.begin() + std::ptrdiff_t(end)));
    }
    return units;
}

void checkSummary(const SpsSummary& sps, VideoCodec codec) {
    if (codec == VideoCodec::h264) {
        check(sps.profile >= 1 && sps.profile <= 3);
    } else {
        check(sps.profile == 16 && sps.level <= 85);
    }
    check(sps.width >= 1 && sps.width <= 65'535);
    check(sps.height >= 1 && sps.height <= 65'535);
    check(sps.bitDepth >= 8 && sps.bitDepth <= 14);
}

std::optional<SpsSummary> tryRead(auto&& read) {
    try {
        return read();
    } catch (const MalformedParameterSet&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const VideoCodec codec = (choice & 1) != 0 ? VideoCodec::hevc : VideoCodec::h264;

    // The whole rest as one unit, for both readers.
    if (auto sps = tryRead([&] { return readH264Sps(rest); })) {
        checkSummary(*sps, VideoCodec::h264);
    }
    if (auto sps = tryRead([&] { return readHevcSps(rest); })) {
        checkSummary(*sps, VideoCodec::hevc);
    }

    const auto units = split(rest);
    const auto sps = tryRead([&] { return spsOfParameterSets(units, codec); });
    if (sps) {
        checkSummary(*sps, codec);
    }

    // A plan that matches what was read, changed in one field or not at all.
    VideoMode plan;
    plan.codec = codec;
    plan.profile = sps ? sps->profile : 3;
    plan.level = sps ? sps->level : 41;
    plan.ladderIndex = (choice >> 1) % 8;
    plan.shape = (choice & 0x10) != 0 ? VideoShape::tall : VideoShape::wide;
    switch ((choice >> 5) & 3) {
    case 1:
        plan.codec = codec == VideoCodec::h264 ? VideoCodec::hevc : VideoCodec::h264;
        break;
    case 2:
        plan.level = static_cast<std::uint8_t>(plan.level - 1);
        break;
    default:
        break;
    }
    const auto answer = parameterSetPlanCheck(units, codec, plan);
    if (!answer) {
        check(sps.has_value() && plan.codec == codec && sps->bitDepth == 8);
        const auto rung = transport::VideoLadder::sizes[static_cast<std::size_t>(plan.ladderIndex)];
        const bool tall = plan.shape == VideoShape::tall;
        check(sps->width == (tall ? rung.height : rung.width));
        check(sps->height == (tall ? rung.width : rung.height));
    }
    check(parameterSetPlanCheck(std::nullopt, codec, plan).has_value());
    return 0;
}
