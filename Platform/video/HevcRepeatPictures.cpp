#include "Platform/video/HevcRepeatPictures.hpp"

#include "Platform/video/NalBits.hpp"

#include <algorithm>
#include <memory>

namespace orvane::platform {

namespace {

using nalbits::appendEscaped;
using nalbits::BitReader;
using nalbits::BitWriter;
using nalbits::CabacContext;
using nalbits::CabacWriter;
using nalbits::overwrite;
using nalbits::unescape;

constexpr std::uint8_t trailingReference = 1; // TRAIL_R
constexpr std::uint8_t idrWithLeading = 19;
constexpr std::uint8_t idrWithoutLeading = 20;
constexpr std::uint8_t cleanRandomAccess = 21;
constexpr std::uint8_t firstIrap = 16;
constexpr std::uint8_t lastIrap = 23;
constexpr std::uint8_t spsType = 33;
constexpr std::uint32_t predictedSlice = 1;
constexpr std::uint32_t intraSlice = 2;
constexpr std::uint8_t ppsType = 34;
// Enough of a slice segment's payload for its header up to the reference picture sets.
constexpr std::size_t sliceHeadBytes = 64;
// Reference picture sets beyond this many pictures are not read.
constexpr std::uint32_t maxSetPictures = 16;

std::uint8_t unitType(std::span<const std::uint8_t> unit) {
    return static_cast<std::uint8_t>(unit[0] >> 1 & 0x3F);
}

std::uint32_t ceilLog2(std::uint32_t value) {
    std::uint32_t bits = 0;
    while ((std::uint64_t{1} << bits) < value) {
        ++bits;
    }
    return bits;
}

bool skipProfileTierLevel(BitReader& r, std::uint32_t maxSubLayersMinus1) {
    r.skip(88); // general profile space, tier, profile, compatibility and constraint flags
    r.skip(8);  // general level
    std::vector<std::pair<bool, bool>> present(maxSubLayersMinus1);
    for (auto& [profile, level] : present) {
        profile = r.bit() != 0;
        level = r.bit() != 0;
    }
    if (maxSubLayersMinus1 > 0) {
        r.skip(2 * (8 - maxSubLayersMinus1));
    }
    for (const auto& [profile, level] : present) {
        r.skip((profile ? 88 : 0) + (level ? 8 : 0));
    }
    return !r.failed();
}

// The reference picture set at `index`: the SPS's sets come first, a slice's own is after
// them. It may be predicted from one of the SPS's sets before it (`sets`, read already).
std::optional<HevcRepeatPictures::ReferenceSet>
readReferenceSet(BitReader& r, std::uint32_t index, bool inSliceHeader,
                 const std::vector<HevcRepeatPictures::ReferenceSet>& sets) {
    HevcRepeatPictures::ReferenceSet set;
    const bool predicted = index != 0 && r.bit() != 0;
    if (predicted) {
        const std::uint32_t deltaIndex = inSliceHeader ? std::min(r.ue(), index) + 1 : 1;
        if (deltaIndex > index || index > sets.size()) {
            return std::nullopt;
        }
        const auto& reference = sets[index - deltaIndex];
        const int sign = r.bit() != 0 ? -1 : 1;
        const std::uint32_t absDelta = r.ue() + 1;
        if (absDelta > (1u << 15)) {
            return std::nullopt;
        }
        const int deltaRps = sign * static_cast<int>(absDelta);
        const std::size_t before = reference.before.size();
        const std::size_t count = before + reference.after.size();
        std::vector<bool> used(count + 1);
        std::vector<bool> useDelta(count + 1, true);
        for (std::size_t j = 0; j <= count; ++j) {
            used[j] = r.bit() != 0;
            if (!used[j]) {
                useDelta[j] = r.bit() != 0;
            }
        }
        const auto add = [&](int delta, std::size_t j) {
            if (delta < 0) {
                set.before.push_back(delta);
                set.beforeUsed.push_back(used[j]);
            } else if (delta > 0) {
                set.after.push_back(delta);
                set.afterUsed.push_back(used[j]);
            }
        };
        // Before the picture, nearest first; then after it, nearest first.
        for (std::size_t j = reference.after.size(); j-- > 0;) {
            if (reference.after[j] + deltaRps < 0 && useDelta[before + j]) {
                add(reference.after[j] + deltaRps, before + j);
            }
        }
        if (deltaRps < 0 && useDelta[count]) {
            add(deltaRps, count);
        }
        for (std::size_t j = 0; j < before; ++j) {
            if (reference.before[j] + deltaRps < 0 && useDelta[j]) {
                add(reference.before[j] + deltaRps, j);
            }
        }
        for (std::size_t j = before; j-- > 0;) {
            if (reference.before[j] + deltaRps > 0 && useDelta[j]) {
                add(reference.before[j] + deltaRps, j);
            }
        }
        if (deltaRps > 0 && useDelta[count]) {
            add(deltaRps, count);
        }
        for (std::size_t j = 0; j < reference.after.size(); ++j) {
            if (reference.after[j] + deltaRps > 0 && useDelta[before + j]) {
                add(reference.after[j] + deltaRps, before + j);
            }
        }
    } else {
        const std::uint32_t negative = r.ue();
        const std::uint32_t positive = r.ue();
        if (negative > maxSetPictures || positive > maxSetPictures) {
            return std::nullopt;
        }
        int poc = 0;
        for (std::uint32_t i = 0; i < negative; ++i) {
            poc -= static_cast<int>(std::min(r.ue(), 1u << 15)) + 1;
            set.before.push_back(poc);
            set.beforeUsed.push_back(r.bit() != 0);
        }
        poc = 0;
        for (std::uint32_t i = 0; i < positive; ++i) {
            poc += static_cast<int>(std::min(r.ue(), 1u << 15)) + 1;
            set.after.push_back(poc);
            set.afterUsed.push_back(r.bit() != 0);
        }
    }
    if (r.failed() || set.before.size() + set.after.size() > maxSetPictures) {
        return std::nullopt;
    }
    return set;
}

// The starts of the two contexts a repeat codes, for P slices without cabac_init_flag.
constexpr int splitFlagStarts[3] = {107, 139, 126};
constexpr int skipFlagStarts[3] = {197, 185, 201};

CabacContext contextStart(int value, int qp) {
    return CabacContext::start((value >> 4) * 5 - 45, ((value & 15) << 3) - 16, qp);
}

struct Contexts {
    CabacContext split[3];
    CabacContext skip[3];
};

// Codes every coding tree unit of a picture as skipped coding units, as large as the picture's
// edges allow.
class SkipPictureWriter {
public:
    explicit SkipPictureWriter(const HevcRepeatPictures::Stream& stream)
        : stream_(stream)
        , minCbColumns_(stream.width >> stream.log2MinCbSize)
        , depths_(static_cast<std::size_t>(minCbColumns_) *
                  (stream.height >> stream.log2MinCbSize)) {
        const int qp = stream.initialQp;
        for (int i = 0; i < 3; ++i) {
            start_.split[i] = contextStart(splitFlagStarts[i], qp);
            start_.skip[i] = contextStart(skipFlagStarts[i], qp);
        }
    }

    // The substreams, unescaped: one per row with wavefront rows, one in all otherwise.
    std::vector<std::vector<std::uint8_t>> write() {
        const std::uint32_t ctb = 1u << stream_.log2CtbSize;
        const std::uint32_t columns = (stream_.width + ctb - 1) / ctb;
        const std::uint32_t rows = (stream_.height + ctb - 1) / ctb;
        std::vector<std::vector<std::uint8_t>> substreams;
        Contexts contexts = start_;
        Contexts synced = start_;
        auto out = std::make_unique<BitWriter>();
        auto cabac = std::make_unique<CabacWriter>(*out);
        for (std::uint32_t row = 0; row < rows; ++row) {
            if (row > 0 && stream_.entropyCodingSync) {
                // The row above ended its substream; this one starts from the contexts that
                // row had after its second unit (from the start in a one-unit-wide picture).
                cabac->terminate(1);
                substreams.push_back(out->take());
                out = std::make_unique<BitWriter>();
                cabac = std::make_unique<CabacWriter>(*out);
                contexts = columns > 1 ? synced : start_;
            }
            for (std::uint32_t column = 0; column < columns; ++column) {
                codeTree(*cabac, contexts, column * ctb, row * ctb, stream_.log2CtbSize, 0);
                const bool last = row + 1 == rows && column + 1 == columns;
                cabac->terminate(last ? 1 : 0); // end of the slice segment
                if (column == 1) {
                    synced = contexts;
                }
            }
        }
        substreams.push_back(out->take());
        return substreams;
    }

private:
    std::uint8_t& depthAt(std::uint32_t x, std::uint32_t y) {
        return depths_[static_cast<std::size_t>(y >> stream_.log2MinCbSize) * minCbColumns_ +
                       (x >> stream_.log2MinCbSize)];
    }

    void codeTree(CabacWriter& cabac, Contexts& contexts, std::uint32_t x, std::uint32_t y,
                  std::uint32_t log2Size, std::uint8_t depth) {
        const std::uint32_t size = 1u << log2Size;
        const bool inside = x + size <= stream_.width && y + size <= stream_.height;
        if (inside && log2Size > stream_.log2MinCbSize) {
            const int context = (x > 0 && depthAt(x - 1, y) > depth ? 1 : 0) +
                                (y > 0 && depthAt(x, y - 1) > depth ? 1 : 0);
            cabac.decision(contexts.split[context], 0);
        } else if (!inside) {
            // Split down to what lies inside the picture, which the decoder infers.
            const std::uint32_t half = size / 2;
            for (const auto& [dx, dy] : {std::pair{0u, 0u}, {half, 0u}, {0u, half}, {half, half}}) {
                if (x + dx < stream_.width && y + dy < stream_.height) {
                    codeTree(cabac, contexts, x + dx, y + dy, log2Size - 1,
                             static_cast<std::uint8_t>(depth + 1));
                }
            }
            return;
        }
        // Every coding unit before this one is skipped too.
        const int context = (x > 0 ? 1 : 0) + (y > 0 ? 1 : 0);
        cabac.decision(contexts.skip[context], 1);
        for (std::uint32_t dy = 0; dy < size; dy += 1u << stream_.log2MinCbSize) {
            for (std::uint32_t dx = 0; dx < size; dx += 1u << stream_.log2MinCbSize) {
                depthAt(x + dx, y + dy) = depth;
            }
        }
    }

    const HevcRepeatPictures::Stream& stream_;
    const std::uint32_t minCbColumns_;
    std::vector<std::uint8_t> depths_;
    Contexts start_;
};

} // namespace

std::optional<HevcRepeatPictures::Stream>
HevcRepeatPictures::readStream(std::span<const std::uint8_t> sps,
                               std::span<const std::uint8_t> pps) {
    if (sps.size() < 3 || pps.size() < 3 || unitType(sps) != spsType || unitType(pps) != ppsType) {
        return std::nullopt;
    }
    Stream stream;
    const auto seq = unescape(sps.subspan(2));
    BitReader s(seq);
    s.skip(4); // video parameter set
    const std::uint32_t maxSubLayersMinus1 = s.bits(3);
    s.skip(1); // temporal id nesting
    if (!skipProfileTierLevel(s, maxSubLayersMinus1)) {
        return std::nullopt;
    }
    const std::uint32_t spsID = s.ue();
    const std::uint32_t chromaFormat = s.ue();
    stream.chroma = chromaFormat != 0;
    if (chromaFormat == 3 && s.bit() != 0) {
        return std::nullopt; // separate colour planes
    }
    stream.width = s.ue();
    stream.height = s.ue();
    if (s.bit() != 0) {
        s.ue(); // conformance window
        s.ue();
        s.ue();
        s.ue();
    }
    s.ue(); // bit depths
    s.ue();
    stream.log2MaxPocLsb = s.ue() + 4;
    const bool orderingForEachLayer = s.bit() != 0;
    std::uint32_t& pictureBuffer = stream.pictureBuffer;
    std::uint32_t reordering = 0;
    for (std::uint32_t layer = orderingForEachLayer ? 0 : maxSubLayersMinus1;
         layer <= maxSubLayersMinus1; ++layer) {
        pictureBuffer = s.ue() + 1;
        reordering = s.ue();
        s.ue(); // latency
    }
    stream.log2MinCbSize = s.ue() + 3;
    stream.log2CtbSize = stream.log2MinCbSize + s.ue();
    s.ue(); // transform block sizes and depths
    s.ue();
    s.ue();
    s.ue();
    if (s.bit() != 0 && s.bit() != 0) {
        return std::nullopt; // scaling lists of its own
    }
    s.skip(1); // asymmetric partitions
    stream.sampleAdaptiveOffset = s.bit() != 0;
    if (s.bit() != 0) {
        s.skip(8); // PCM sample depths
        s.ue();    // PCM sizes
        s.ue();
        s.skip(1);
    }
    const std::uint32_t sets = s.ue();
    if (sets > 64) {
        return std::nullopt;
    }
    for (std::uint32_t index = 0; index < sets; ++index) {
        auto set = readReferenceSet(s, index, false, stream.referenceSets);
        if (!set) {
            return std::nullopt;
        }
        stream.referenceSets.push_back(std::move(*set));
    }
    stream.longTermReferences = s.bit() != 0;
    if (stream.longTermReferences) {
        stream.longTermReferencesInSps = s.ue();
        if (stream.longTermReferencesInSps > 32) {
            return std::nullopt;
        }
        s.skip(static_cast<std::size_t>(stream.longTermReferencesInSps) *
               (stream.log2MaxPocLsb + 1));
    }
    const bool temporalMotionPrediction = s.bit() != 0;
    if (s.failed() || pictureBuffer > 3 || reordering != 0 || temporalMotionPrediction ||
        stream.log2MaxPocLsb > 16 || stream.log2MinCbSize > stream.log2CtbSize ||
        stream.log2CtbSize > 6 || stream.width == 0 || stream.height == 0 || stream.width > 16888 ||
        stream.height > 16888 || stream.width % (1u << stream.log2MinCbSize) != 0 ||
        stream.height % (1u << stream.log2MinCbSize) != 0) {
        return std::nullopt;
    }

    const auto pic = unescape(pps.subspan(2));
    BitReader p(pic);
    stream.ppsID = p.ue();
    const std::uint32_t ppsSpsID = p.ue();
    stream.dependentSliceSegments = p.bit() != 0;
    stream.outputFlagPresent = p.bit() != 0;
    stream.extraSliceHeaderBits = p.bits(3);
    p.skip(1); // sign data hiding
    stream.cabacInitPresent = p.bit() != 0;
    stream.defaultActiveReferences = p.ue() + 1;
    p.ue();
    stream.initialQp = 26 + p.se();
    p.skip(2); // constrained intra prediction, transform skip
    if (p.bit() != 0) {
        p.ue(); // quantiser change depth
    }
    p.se(); // chroma quantiser offsets
    p.se();
    stream.sliceChromaQpOffsets = p.bit() != 0;
    const bool weighted = p.bit() != 0;
    const bool weightedBi = p.bit() != 0;
    const bool lossless = p.bit() != 0;
    const bool tiles = p.bit() != 0;
    stream.entropyCodingSync = p.bit() != 0;
    if (tiles) {
        return std::nullopt;
    }
    stream.loopFilterAcrossSlices = p.bit() != 0;
    if (p.bit() != 0) {
        stream.deblockingOverride = p.bit() != 0;
        stream.deblockingDisabled = p.bit() != 0;
        if (!stream.deblockingDisabled) {
            p.se(); // offsets
            p.se();
        }
    }
    const bool scalingLists = p.bit() != 0;
    stream.listsModification = p.bit() != 0;
    p.ue(); // parallel merge level
    stream.sliceHeaderExtension = p.bit() != 0;
    const bool extensions = p.bit() != 0;
    if (p.failed() || ppsSpsID != spsID || stream.ppsID > 63 || weighted || weightedBi ||
        lossless || scalingLists || extensions || stream.initialQp < -26 || stream.initialQp > 51) {
        return std::nullopt;
    }
    return stream;
}

void HevcRepeatPictures::useParameterSets(const std::vector<std::vector<std::uint8_t>>& sets) {
    const std::vector<std::uint8_t>* sps = nullptr;
    const std::vector<std::uint8_t>* pps = nullptr;
    for (const auto& set : sets) {
        if (set.empty()) {
            continue;
        }
        if (unitType(set) == spsType) {
            sps = &set;
        } else if (unitType(set) == ppsType) {
            pps = &set;
        }
    }
    auto stream = sps && pps ? readStream(*sps, *pps) : std::nullopt;
    if (stream != stream_) {
        stream_ = std::move(stream);
        substreams_.clear();
        if (stream_) {
            writeSliceData();
        }
    }
}

void HevcRepeatPictures::writeSliceData() {
    for (const auto& rbsp : SkipPictureWriter(*stream_).write()) {
        // Each substream ends in a byte holding the coder's last one bit, so each is escaped
        // on its own as it is within the unit.
        std::vector<std::uint8_t> escaped;
        escaped.reserve(rbsp.size() + 8);
        appendEscaped(escaped, rbsp);
        substreams_.push_back(std::move(escaped));
    }
}

bool HevcRepeatPictures::canRepeat() const {
    return stream_.has_value() && lastPocLsb_.has_value() && lastIsReference_ && !broken_;
}

std::vector<std::uint8_t> HevcRepeatPictures::makeRepeat() {
    const Stream& stream = *stream_;
    const std::uint32_t mask = (1u << stream.log2MaxPocLsb) - 1;
    const std::uint32_t pocLsb = (*lastPocLsb_ + 1) & mask;
    lastPocLsb_ = pocLsb;
    shift_ = (shift_ + 1) & mask;
    repeated_ = true;

    BitWriter header;
    header.bit(1); // first slice segment of the picture
    header.ue(stream.ppsID);
    header.bits(0, stream.extraSliceHeaderBits);
    header.ue(1); // P
    if (stream.outputFlagPresent) {
        header.bit(1);
    }
    header.bits(pocLsb, stream.log2MaxPocLsb);
    // Its own reference picture set: the picture before it, referred to, and the one before
    // that when the last picture kept it, as the encoder's next picture may list it too.
    const bool keep = lastKeepsPredecessor_ && stream.pictureBuffer >= 3;
    header.bit(0);
    if (!stream.referenceSets.empty()) {
        header.bit(0); // not predicted from the SPS's sets
    }
    header.ue(keep ? 2 : 1);
    header.ue(0);
    header.ue(0);
    header.bit(1);
    if (keep) {
        header.ue(0);
        header.bit(0);
    }
    lastKeepsPredecessor_ = true;
    if (stream.longTermReferences) {
        if (stream.longTermReferencesInSps > 0) {
            header.ue(0);
        }
        header.ue(0);
    }
    if (stream.sampleAdaptiveOffset) {
        header.bit(0); // luma
        if (stream.chroma) {
            header.bit(0);
        }
    }
    header.bit(1); // one active reference
    header.ue(0);
    if (stream.cabacInitPresent) {
        header.bit(0);
    }
    // One merge candidate: with no temporal candidate it is zero motion from the reference.
    header.ue(4);
    header.se(0); // the PPS's quantiser, which the contexts started from
    if (stream.sliceChromaQpOffsets) {
        header.se(0);
        header.se(0);
    }
    if (stream.deblockingOverride) {
        header.bit(0); // as the PPS says; skipped units have no edges to filter anyway
    }
    if (stream.loopFilterAcrossSlices && !stream.deblockingDisabled) {
        header.bit(1);
    }
    if (stream.entropyCodingSync) {
        header.ue(static_cast<std::uint32_t>(substreams_.size() - 1));
        if (substreams_.size() > 1) {
            std::size_t largest = 0;
            for (std::size_t i = 0; i + 1 < substreams_.size(); ++i) {
                largest = std::max(largest, substreams_[i].size() - 1);
            }
            const std::uint32_t length =
                std::max<std::uint32_t>(1, ceilLog2(static_cast<std::uint32_t>(largest) + 1));
            header.ue(length - 1);
            for (std::size_t i = 0; i + 1 < substreams_.size(); ++i) {
                header.bits(static_cast<std::uint32_t>(substreams_[i].size() - 1), length);
            }
        }
    }
    if (stream.sliceHeaderExtension) {
        header.ue(0);
    }
    header.alignWithOne();

    std::size_t size = 2 + header.bytes().size() + 4;
    for (const auto& substream : substreams_) {
        size += substream.size();
    }
    std::vector<std::uint8_t> unit;
    unit.reserve(size);
    unit.push_back(static_cast<std::uint8_t>(trailingReference << 1));
    unit.push_back(1); // layer 0, temporal layer 0
    // The header's last byte holds its alignment's one bit: the data is escaped as on its own.
    appendEscaped(unit, header.bytes());
    for (const auto& substream : substreams_) {
        unit.insert(unit.end(), substream.begin(), substream.end());
    }
    return unit;
}

RepeatPictures::Passage
HevcRepeatPictures::passEncoderPicture(std::vector<std::uint8_t>& lengthPrefixedUnits) {
    bool randomAccess = false;
    const bool read = nalbits::rewriteLengthPrefixedUnits(
        lengthPrefixedUnits,
        [this, &randomAccess](std::span<const std::uint8_t> unit,
                              std::optional<std::vector<std::uint8_t>>& replacement) {
            const std::uint8_t type = unitType(unit);
            if (type == idrWithLeading || type == idrWithoutLeading) {
                // It refers to nothing and starts the picture order over: it stands as made.
                shift_ = 0;
                repeated_ = false;
                broken_ = false;
            }
            randomAccess = randomAccess || (type >= firstIrap && type <= lastIrap);
            return type > lastIrap || passSlice(unit, replacement);
        });
    // A random access picture refers to no picture before it: renumbered, it is whole again.
    if (read && (randomAccess || !broken_)) {
        broken_ = false;
        return Passage::followed;
    }
    lastPocLsb_.reset();
    if (!repeated_ && !broken_) {
        return Passage::unfollowed;
    }
    // The numbering stays moved on: the keyframe that replaces it is renumbered as it would be.
    broken_ = true;
    return Passage::broken;
}

bool HevcRepeatPictures::passSlice(std::span<const std::uint8_t> unit,
                                   std::optional<std::vector<std::uint8_t>>& replacement) {
    if (!stream_ || unit.size() < 3) {
        return false;
    }
    const Stream& stream = *stream_;
    const std::uint8_t type = unitType(unit);
    const bool idr = type == idrWithLeading || type == idrWithoutLeading;
    const bool irap = type >= firstIrap && type <= lastIrap;
    const std::uint32_t layer = (unit[0] & 1u) << 5 | unit[1] >> 3;
    const std::uint32_t temporalLayer = (unit[1] & 7u) - 1;
    if (layer != 0 || (unit[1] & 7u) == 0) {
        return false;
    }
    const auto payload = unit.subspan(2);
    auto rbsp =
        unescape(shift_ == 0 ? payload.first(std::min(payload.size(), sliceHeadBytes)) : payload);
    BitReader header(rbsp);
    const bool first = header.bit() != 0;
    if (irap) {
        header.skip(1); // no output of prior pictures
    }
    if (header.ue() != stream.ppsID) {
        return false;
    }
    if (!first) {
        const bool dependent = stream.dependentSliceSegments && header.bit() != 0;
        const std::uint32_t ctb = 1u << stream.log2CtbSize;
        const std::uint32_t units =
            ((stream.width + ctb - 1) / ctb) * ((stream.height + ctb - 1) / ctb);
        header.skip(ceilLog2(units)); // segment address
        if (dependent) {
            // Continues the segment before it, whose header has the picture's numbers.
            return !header.failed();
        }
    }
    header.skip(stream.extraSliceHeaderBits);
    const std::uint32_t sliceType = header.ue();
    if (stream.outputFlagPresent) {
        header.skip(1);
    }
    std::uint32_t pocLsb = 0;
    std::size_t pocAt = 0;
    bool keepsPredecessor = false;
    std::uint32_t referredTo = 0;
    std::optional<ReferenceSet> set;
    if (!idr) {
        pocAt = header.position();
        pocLsb = header.bits(stream.log2MaxPocLsb);
        if (header.bit() == 0) {
            set = readReferenceSet(header, static_cast<std::uint32_t>(stream.referenceSets.size()),
                                   true, stream.referenceSets);
        } else {
            const std::uint32_t index =
                stream.referenceSets.size() > 1
                    ? header.bits(ceilLog2(static_cast<std::uint32_t>(stream.referenceSets.size())))
                    : 0;
            if (index < stream.referenceSets.size()) {
                set = stream.referenceSets[index];
            }
        }
        std::uint32_t longTerm = 0;
        if (stream.longTermReferences) {
            longTerm = stream.longTermReferencesInSps > 0 ? header.ue() : 0;
            longTerm += header.ue();
        }
        // The pictures it keeps: the one before it and the one before that at most (which
        // repeats keep in turn). After repeats they are the last repeats.
        if (!set || !set->after.empty() || longTerm != 0 || set->before.size() > 2 ||
            (!set->before.empty() && set->before[0] != -1) ||
            (set->before.size() == 2 && set->before[1] != -2)) {
            return false;
        }
        keepsPredecessor = !set->before.empty();
        referredTo = static_cast<std::uint32_t>(
            std::count(set->beforeUsed.begin(), set->beforeUsed.end(), true));
    }
    if (sliceType != intraSlice) {
        // It refers to the picture before it alone: one active reference, the first of the
        // set, where a repeat now stands with the same samples as the encoder's own picture.
        if (sliceType != predictedSlice || referredTo == 0 || !set->beforeUsed[0]) {
            return false;
        }
        if (stream.sampleAdaptiveOffset) {
            header.skip(stream.chroma ? 2 : 1);
        }
        const std::uint32_t active =
            header.bit() != 0 ? header.ue() + 1 : stream.defaultActiveReferences;
        if (active != 1) {
            return false;
        }
        if (stream.listsModification && referredTo > 1 && header.bit() != 0 &&
            header.bits(ceilLog2(referredTo)) != 0) {
            return false;
        }
    }
    if (header.failed()) {
        return false;
    }
    const std::uint32_t mask = (1u << stream.log2MaxPocLsb) - 1;
    const std::uint32_t renumbered = idr ? 0 : (pocLsb + shift_) & mask;
    if (renumbered != pocLsb) {
        overwrite(rbsp, pocAt, renumbered, stream.log2MaxPocLsb);
        std::vector<std::uint8_t> rewritten;
        rewritten.reserve(unit.size() + 8);
        rewritten.push_back(unit[0]);
        rewritten.push_back(unit[1]);
        appendEscaped(rewritten, rbsp);
        replacement = std::move(rewritten);
    }
    lastPocLsb_ = renumbered;
    lastKeepsPredecessor_ = keepsPredecessor;
    lastIsReference_ =
        temporalLayer == 0 && (type == trailingReference || idr || type == cleanRandomAccess);
    return true;
}

} // namespace orvane::platform
