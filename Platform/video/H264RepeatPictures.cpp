#include "Platform/video/H264RepeatPictures.hpp"

#include "Platform/video/NalBits.hpp"

#include <algorithm>

namespace orvane::platform {

namespace {

constexpr std::uint8_t sliceType = 1;
constexpr std::uint8_t idrSliceType = 5;
constexpr std::uint8_t spsType = 7;
constexpr std::uint8_t ppsType = 8;
// Enough of a slice's payload for the fields up to its frame number.
constexpr std::size_t sliceHeadBytes = 32;

using nalbits::appendEscaped;
using nalbits::BitReader;
using nalbits::BitWriter;
using nalbits::overwrite;
using nalbits::unescape;

// The slice data of a picture of skipped macroblocks in CABAC: each macroblock's skip flag
// (its neighbours are skipped too, so always the first context) and the end-of-slice flag.
// The slice QP is 26.
void writeCabacSkips(BitWriter& out, std::uint32_t macroblocks) {
    // Context 11 (cabac_init_idc 0: m 23, n 33).
    auto skipFlag = nalbits::CabacContext::start(23, 33, 26);
    nalbits::CabacWriter cabac(out);
    for (std::uint32_t mb = 0; mb < macroblocks; ++mb) {
        cabac.decision(skipFlag, 1);
        cabac.terminate(mb + 1 == macroblocks ? 1 : 0); // end of slice
    }
}

bool hasChromaFormat(std::uint32_t profile) {
    static constexpr std::uint32_t profiles[] = {100, 110, 122, 244, 44,  83, 86,
                                                 118, 128, 138, 139, 134, 135};
    return std::find(std::begin(profiles), std::end(profiles), profile) != std::end(profiles);
}

} // namespace

std::optional<H264RepeatPictures::Stream>
H264RepeatPictures::readStream(std::span<const std::uint8_t> sps,
                               std::span<const std::uint8_t> pps) {
    if (sps.size() < 2 || pps.size() < 2 || (sps[0] & 0x1F) != spsType ||
        (pps[0] & 0x1F) != ppsType) {
        return std::nullopt;
    }
    const auto seq = unescape(sps.subspan(1));
    BitReader s(seq);
    const std::uint32_t profile = s.bits(8);
    s.bits(16); // constraint flags, level
    const std::uint32_t spsID = s.ue();
    if (hasChromaFormat(profile)) {
        const std::uint32_t chromaFormat = s.ue();
        if (chromaFormat == 3 && s.bit() != 0) {
            return std::nullopt; // separate colour planes
        }
        s.ue(); // bit depths
        s.ue();
        s.bit(); // transform bypass
        if (s.bit() != 0) {
            return std::nullopt; // scaling matrices
        }
    }
    Stream stream;
    stream.log2MaxFrameNum = s.ue() + 4;
    const std::uint32_t pictureOrderType = s.ue();
    const std::uint32_t referenceFrames = s.ue();
    s.bit(); // gaps in frame numbers allowed
    const std::uint32_t widthInMbs = s.ue() + 1;
    const std::uint32_t heightInMbs = s.ue() + 1;
    const bool framesOnly = s.bit() != 0;
    if (s.failed() || pictureOrderType != 2 || referenceFrames != 1 || !framesOnly ||
        stream.log2MaxFrameNum > 16 || widthInMbs > 1024 || heightInMbs > 1024) {
        return std::nullopt;
    }
    stream.macroblocks = widthInMbs * heightInMbs;

    const auto pic = unescape(pps.subspan(1));
    BitReader p(pic);
    stream.ppsID = p.ue();
    const std::uint32_t ppsSpsID = p.ue();
    const bool cabac = p.bit() != 0;
    p.bit(); // bottom field order
    const std::uint32_t sliceGroups = p.ue() + 1;
    p.ue(); // default active references
    p.ue();
    const bool weighted = p.bit() != 0;
    p.bits(2);
    stream.initialQpMinus26 = p.se();
    p.se(); // initial SP quantiser, chroma offset
    p.se();
    stream.deblockingControl = p.bit() != 0;
    p.bit(); // constrained intra prediction
    stream.redundantPictureCount = p.bit() != 0;
    stream.cabac = cabac;
    if (p.failed() || ppsSpsID != spsID || sliceGroups != 1 || weighted || stream.ppsID > 255) {
        return std::nullopt;
    }
    return stream;
}

void H264RepeatPictures::useParameterSets(const std::vector<std::vector<std::uint8_t>>& sets) {
    const std::vector<std::uint8_t>* sps = nullptr;
    const std::vector<std::uint8_t>* pps = nullptr;
    for (const auto& set : sets) {
        if (!set.empty() && (set[0] & 0x1F) == spsType) {
            sps = &set;
        } else if (!set.empty() && (set[0] & 0x1F) == ppsType) {
            pps = &set;
        }
    }
    stream_ = sps && pps ? readStream(*sps, *pps) : std::nullopt;
}

bool H264RepeatPictures::canRepeat() const {
    return stream_.has_value() && lastFrameNum_.has_value() && lastIsReference_ && !broken_;
}

std::vector<std::uint8_t> H264RepeatPictures::makeRepeat() {
    const std::uint32_t mask = (1u << stream_->log2MaxFrameNum) - 1;
    const std::uint32_t frameNum = (*lastFrameNum_ + 1) & mask;
    lastFrameNum_ = frameNum;
    shift_ = (shift_ + 1) & mask;
    repeated_ = true;

    BitWriter slice;
    slice.ue(0); // first macroblock
    slice.ue(5); // P, as every slice of the picture
    slice.ue(stream_->ppsID);
    slice.bits(frameNum, stream_->log2MaxFrameNum);
    if (stream_->redundantPictureCount) {
        slice.ue(0);
    }
    slice.bit(1); // one active reference: the last picture
    slice.ue(0);
    slice.bit(0); // no reference list changes
    slice.bit(0); // sliding-window reference marking
    if (stream_->cabac) {
        slice.ue(0); // cabac_init_idc
    }
    // QP 26: nothing is quantised, and the skip flag's context then starts as writeCabacSkips
    // expects.
    slice.se(-stream_->initialQpMinus26);
    if (stream_->deblockingControl) {
        slice.ue(1); // nothing to filter between skipped macroblocks
    }
    std::vector<std::uint8_t> rbsp;
    if (stream_->cabac) {
        while (!slice.aligned()) {
            slice.bit(1);
        }
        writeCabacSkips(slice, stream_->macroblocks);
    } else {
        slice.ue(stream_->macroblocks); // every macroblock skipped
        slice.alignWithOne();
    }
    rbsp = slice.take();

    std::vector<std::uint8_t> unit;
    unit.reserve(rbsp.size() + 4);
    unit.push_back(static_cast<std::uint8_t>(referenceIdc_ << 5 | sliceType));
    appendEscaped(unit, rbsp);
    return unit;
}

RepeatPictures::Passage
H264RepeatPictures::passEncoderPicture(std::vector<std::uint8_t>& lengthPrefixedUnits) {
    const bool read = nalbits::rewriteLengthPrefixedUnits(
        lengthPrefixedUnits, [this](std::span<const std::uint8_t> unit,
                                    std::optional<std::vector<std::uint8_t>>& replacement) {
            const auto type = static_cast<std::uint8_t>(unit[0] & 0x1F);
            if (type == idrSliceType) {
                // It refers to nothing and starts the numbering over: it stands as made.
                shift_ = 0;
                repeated_ = false;
                broken_ = false;
            }
            return (type != sliceType && type != idrSliceType) || passSlice(unit, replacement);
        });
    if (read && !broken_) {
        return Passage::followed;
    }
    lastFrameNum_.reset();
    if (!repeated_ && !broken_) {
        return Passage::unfollowed;
    }
    broken_ = true;
    return Passage::broken;
}

bool H264RepeatPictures::passSlice(std::span<const std::uint8_t> unit,
                                   std::optional<std::vector<std::uint8_t>>& replacement) {
    if (!stream_ || unit.size() < 2) {
        return false;
    }
    const auto referenceIdc = static_cast<std::uint8_t>(unit[0] >> 5 & 3);
    const std::uint32_t mask = (1u << stream_->log2MaxFrameNum) - 1;
    const auto payload = unit.subspan(1);
    auto rbsp =
        unescape(shift_ == 0 ? payload.first(std::min(payload.size(), sliceHeadBytes)) : payload);
    BitReader header(rbsp);
    header.ue(); // first macroblock
    header.ue(); // slice type
    header.ue(); // picture parameter set
    const std::size_t frameNumAt = header.position();
    const std::uint32_t frameNum = header.bits(stream_->log2MaxFrameNum);
    if (header.failed()) {
        return false;
    }
    const std::uint32_t renumbered = (frameNum + shift_) & mask;
    if (renumbered != frameNum) {
        overwrite(rbsp, frameNumAt, renumbered, stream_->log2MaxFrameNum);
        std::vector<std::uint8_t> rewritten;
        rewritten.reserve(unit.size() + 8);
        rewritten.push_back(unit[0]);
        appendEscaped(rewritten, rbsp);
        replacement = std::move(rewritten);
    }
    lastIsReference_ = referenceIdc != 0;
    if (referenceIdc != 0) {
        lastFrameNum_ = renumbered;
        referenceIdc_ = referenceIdc;
    }
    return true;
}

} // namespace orvane::platform
