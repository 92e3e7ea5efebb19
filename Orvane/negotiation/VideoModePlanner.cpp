/*
 * Turns a tablet's decoder list into a single video mode by trying candidates in order of
 * preference and taking the first that passes. plan() builds a Search from the picture and the
 * frame rate ceiling, and runs a normal or a conservative Pass over it; candidates() expands the
 * pass, and makeMode() accepts or refuses one candidate. Because the first accepted one wins, the
 * order of the lists and loops is the ranking. A normal plan then runs the search again with
 * exclusions lifted, to name what held it back.
 */
#include "Orvane/negotiation/VideoModePlanner.hpp"

#include "Orvane/negotiation/CodecLevels.hpp"
#include "Orvane/negotiation/MacRateLimits.hpp"
#include "OrvaneTransport/VideoLadder.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

namespace orvane::VideoModePlanner {

namespace {

using transport::DecoderComponentCapability;
using transport::DecoderProfileCapability;
namespace VideoLadder = transport::VideoLadder;

struct Search {
    std::vector<int> ladderIndices;
    std::vector<int> rates;
    VideoShape shape = VideoShape::wide;
};

// The pointers lead into the caller's TabletDecoders, so a candidate is good only while that
// object lives unchanged.
struct Candidate {
    const DecoderComponentCapability* component = nullptr;
    const DecoderProfileCapability* entry = nullptr;
    VideoCodec codec = VideoCodec::h264;
    int ladderIndex = 0;
    int frameRate = 0;
    std::uint16_t pointMask = 0;
};

struct SearchSpace {
    const TabletDecoders& decoders;
    const Search& search;
    const ModeExclusions& exclusions;
    MacRateLimits rates;
};

struct Pass {
    std::vector<int> ladderIndices;
    std::vector<int> rates;
    std::span<const VideoCodec> codecs;
    std::uint8_t decoderClass = 0;
};

constexpr std::array<VideoCodec, 2> normalCodecs{VideoCodec::hevc, VideoCodec::h264};
constexpr std::array<VideoCodec, 1> conservativeCodecs{VideoCodec::h264};
constexpr std::array<std::uint8_t, 1> hevcProfiles{16};
constexpr std::array<std::uint8_t, 3> h264Profiles{3, 2, 1};
constexpr std::uint8_t normalClass = 1;
constexpr std::uint8_t conservativeClass = 2;
constexpr std::int64_t bitrateTarget = MacRateLimits{}.peakCeiling;

std::span<const std::uint8_t> profilesOf(VideoCodec codec) {
    if (codec == VideoCodec::hevc) {
        return hevcProfiles;
    }
    return h264Profiles;
}

// Keeps the positions of the ladder sizes that fit the picture, in ladder order. For the tall
// shape a size is turned: 1920 by 1080 then needs a picture at least 1080 wide and 1920 high. A
// ceiling of 59 gives only 30, and one of 29 leaves the rates empty, which plan() treats as
// nothing to search.
Search makeSearch(PixelSize picture, int ceiling, VideoShape shape) {
    Search search;
    search.shape = shape;
    if (ceiling >= 60) {
        search.rates = {60, 30};
    } else if (ceiling >= 30) {
        search.rates = {30};
    }
    for (std::size_t index = 0; index < VideoLadder::sizes.size(); ++index) {
        const auto size = VideoLadder::sizes[index];
        const std::int64_t across = shape == VideoShape::wide ? size.width : size.height;
        const std::int64_t down = shape == VideoShape::wide ? size.height : size.width;
        if (across <= picture.width && down <= picture.height) {
            search.ladderIndices.push_back(static_cast<int>(index));
        }
    }
    return search;
}

Pass normalPass(const Search& search) {
    return {search.ladderIndices, search.rates, normalCodecs, normalClass};
}

// Intersects a fixed short list with the search: indices 6 and 7 and the rate 30 are used only if
// the picture and the ceiling allow them. The pass may come out empty and then yields no
// candidate.
Pass conservativePass(const Search& search) {
    Pass pass{{}, {}, conservativeCodecs, conservativeClass};
    for (const int index : {6, 7}) {
        if (std::ranges::find(search.ladderIndices, index) != search.ladderIndices.end()) {
            pass.ladderIndices.push_back(index);
        }
    }
    if (std::ranges::find(search.rates, 30) != search.rates.end()) {
        pass.rates.push_back(30);
    }
    return pass;
}

// The entry's tall mask: entries are counted across the tablet's components in their own
// order, not in the sorted order of the search.
std::uint16_t tallMaskOf(const TabletDecoders& decoders,
                         const DecoderComponentCapability& component, std::size_t entryPosition) {
    std::size_t k = 0;
    for (const auto& other : decoders.capabilities.components) {
        // Compared by address, so the component has to be the element in the tablet's own list,
        // not a copy. With two components of 2 and 3 entries, the second entry of the second one
        // has position 2 + 1 = 3.
        if (&other == &component) {
            break;
        }
        k += other.profiles.size();
    }
    k += entryPosition;
    // The mask list may be shorter than the count of entries; a position past its end gets 0.
    return k < decoders.tallPointMasks.size() ? decoders.tallPointMasks[k] : 0;
}

// The nesting sets the ranking: size first, then rate, codec, profile and component index. A size
// earlier in the ladder at 30 therefore beats a later one at 60, and another codec is tried before
// the rate drops.
std::vector<Candidate> candidates(const SearchSpace& space, const Pass& pass) {
    std::vector<Candidate> list;
    for (const int ladderIndex : pass.ladderIndices) {
        for (const int rate : pass.rates) {
            for (const VideoCodec codec : pass.codecs) {
                const std::uint8_t wireCodec = transport::rawValue(wireCodecId(codec));
                std::vector<const DecoderComponentCapability*> components;
                for (const auto& component : space.decoders.capabilities.components) {
                    if (component.codec == wireCodec &&
                        component.decoderClass == pass.decoderClass) {
                        components.push_back(&component);
                    }
                }
                // Pointers are sorted, not the components, so that tallMaskOf() can still count in
                // the tablet's own order; equal indices keep that order.
                std::ranges::stable_sort(components, {}, &DecoderComponentCapability::index);
                for (const std::uint8_t profile : profilesOf(codec)) {
                    for (const auto* component : components) {
                        const auto& entries = component->profiles;
                        const auto entry =
                            std::ranges::find(entries, profile, &DecoderProfileCapability::profile);
                        if (entry == entries.end()) {
                            continue;
                        }
                        const auto position = static_cast<std::size_t>(entry - entries.begin());
                        const std::uint16_t mask =
                            space.search.shape == VideoShape::wide
                                ? entry->pointMask
                                : tallMaskOf(space.decoders, *component, position);
                        list.push_back({component, &*entry, codec, ladderIndex, rate, mask});
                    }
                }
            }
        }
    }
    return list;
}

// A table value of 20,000 becomes 25,000,000 bits per second for profile 3 and 20,000,000 for the
// others.
std::int64_t bitrateFactor(const Candidate& candidate) {
    // The level table's high-profile rates are in 1,250 bits per second; the test looks at the
    // profile value alone.
    return candidate.entry->profile == 3 ? 1'250 : 1'000;
}

// With a maxLevel of 0 there is no upper bound to search up to, so just the minimum level is
// offered. Otherwise the rows from the minimum up to and including maxLevel qualify. The result is
// empty when maxLevel lies below the minimum or no minimum exists for the size and rate, and
// makeMode() then refuses the candidate.
std::vector<CodecLevels::Limits> admissibleLevels(const Candidate& candidate) {
    const auto size = VideoLadder::sizes[static_cast<std::size_t>(candidate.ladderIndex)];
    const auto minimum =
        CodecLevels::minimumLevel(candidate.codec, size.width, size.height, candidate.frameRate);
    if (!minimum) {
        return {};
    }
    if (candidate.entry->maxLevel == 0) {
        return {*minimum};
    }
    std::vector<CodecLevels::Limits> levels;
    for (const auto& row : CodecLevels::table(candidate.codec)) {
        if (row.wireLevel >= minimum->wireLevel && row.wireLevel <= candidate.entry->maxLevel) {
            levels.push_back(row);
        }
    }
    return levels;
}

// Takes the first level whose rate reaches the goal, or the last one if none does; `levels` must
// not be empty. The goal is the target, or the component's own limit if that is lower, 0 meaning
// no limit: with a target of 20,000,000 and a limit of 8,000,000, a level of 10,000,000 is enough.
CodecLevels::Limits chooseLevel(const std::vector<CodecLevels::Limits>& levels,
                                const Candidate& candidate, std::int64_t target) {
    const std::int64_t limit = candidate.component->maxBitrateBps;
    const std::int64_t goal = limit != 0 && limit < target ? limit : target;
    const std::int64_t factor = bitrateFactor(candidate);
    for (const auto& level : levels) {
        if (level.maxBitrateKbps * factor >= goal) {
            return level;
        }
    }
    return levels.back();
}

std::optional<VideoMode> makeMode(const Candidate& candidate, const SearchSpace& space) {
    const auto ladderIndex = static_cast<std::uint8_t>(candidate.ladderIndex);
    const auto frameRate = static_cast<std::uint8_t>(candidate.frameRate);
    if (!VideoLadder::pointMaskAllows(candidate.pointMask, ladderIndex, frameRate)) {
        return std::nullopt;
    }
    VideoMode mode;
    mode.codec = candidate.codec;
    mode.profile = candidate.entry->profile;
    mode.ladderIndex = candidate.ladderIndex;
    mode.shape = space.search.shape;
    mode.frameRate = candidate.frameRate;
    mode.componentIndex = candidate.component->index;
    mode.decoderClass = candidate.component->decoderClass;
    // Asked before the level and the bit rates are filled in, so the exclusions see a mode with
    // those fields at their defaults.
    if (space.exclusions.excludes(mode)) {
        return std::nullopt;
    }
    const auto levels = admissibleLevels(candidate);
    if (levels.empty()) {
        return std::nullopt;
    }
    const auto level = chooseLevel(levels, candidate, bitrateTarget);
    const std::int64_t levelRate = level.maxBitrateKbps * bitrateFactor(candidate);
    std::int64_t average = std::min(levelRate, space.rates.averageCeiling);
    std::int64_t peak = std::min(levelRate, space.rates.peakCeiling);
    if (const std::int64_t limit = candidate.component->maxBitrateBps; limit != 0) {
        average = std::min(average, limit);
        peak = std::min(peak, limit);
    }
    if (average < space.rates.minimumAverage) {
        return std::nullopt;
    }
    mode.level = level.wireLevel;
    mode.averageBitrateCeiling = average;
    mode.peakBitrateCeiling = peak;
    return mode;
}

std::optional<VideoMode> firstAccepted(const SearchSpace& space, const Pass& pass) {
    for (const auto& candidate : candidates(space, pass)) {
        if (auto mode = makeMode(candidate, space)) {
            return mode;
        }
    }
    return std::nullopt;
}

// Searches again with one kind of exclusion lifted: a different result means that kind changed the
// plan. The mode has to come from the normal pass, which also guarantees that the lists read by
// front() are not empty.
std::uint8_t limitReason(const VideoMode& mode, const SearchSpace& space) {
    // A reason names the first thing that held the plan back: decoder failures, then encoder
    // failures, then the tablet's own limits.
    if (!space.exclusions.decoder.empty()) {
        const ModeExclusions withoutDecoder{{}, space.exclusions.encoder};
        const SearchSpace relaxed{space.decoders, space.search, withoutDecoder, space.rates};
        if (firstAccepted(relaxed, normalPass(space.search)) != mode) {
            return Reason::afterDecoderProblem;
        }
    }
    if (!space.exclusions.encoder.empty()) {
        const ModeExclusions withoutEncoder{space.exclusions.decoder, {}};
        const SearchSpace relaxed{space.decoders, space.search, withoutEncoder, space.rates};
        if (firstAccepted(relaxed, normalPass(space.search)) != mode) {
            return Reason::limitedByMac;
        }
    }
    const bool best = mode.ladderIndex == space.search.ladderIndices.front() &&
                      mode.frameRate == space.search.rates.front();
    return best ? Reason::best : Reason::limitedByTablet;
}

Plan normalPlan(const SearchSpace& space) {
    if (auto mode = firstAccepted(space, normalPass(space.search))) {
        // Worked out before the return moves the mode away.
        const auto reason = limitReason(*mode, space);
        return {std::move(mode), reason};
    }
    return {};
}

Plan conservativePlan(const SearchSpace& space) {
    if (auto mode = firstAccepted(space, conservativePass(space.search))) {
        return {std::move(mode), Reason::softwareDecoding};
    }
    return {};
}

} // namespace

Plan plan(const TabletDecoders& decoders, PixelSize picture, int frameRateCeiling, VideoShape shape,
          const ModeExclusions& exclusions, std::optional<std::uint64_t> episodeOriginMs,
          std::uint64_t nowMs) {
    const Search search = makeSearch(picture, frameRateCeiling, shape);
    const SearchSpace space{decoders, search, exclusions, MacRateLimits{}};
    const bool searchable = !search.ladderIndices.empty() && !search.rates.empty();
    // Late when fewer than 19,000 of the episode's 30,000 ms remain; added up on both sides so
    // that an origin after `nowMs` cannot wrap.
    const bool late =
        episodeOriginMs && *episodeOriginMs + episodeBudgetMs < nowMs + lateRemainingMs;
    // With an origin at 100,000, a `nowMs` of 111,000 compares 130,000 with 130,000 and is not
    // late; 111,001 is. Being late only swaps the order of the two passes, each being the other's
    // fallback.
    if (late) {
        if (auto found = conservativePlan(space); found.mode) {
            return found;
        }
        return searchable ? normalPlan(space) : Plan{};
    }
    if (!searchable) {
        return {};
    }
    if (auto found = normalPlan(space); found.mode) {
        return found;
    }
    return conservativePlan(space);
}

} // namespace orvane::VideoModePlanner
