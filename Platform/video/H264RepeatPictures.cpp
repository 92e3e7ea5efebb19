#include "Platform/video/H264RepeatPictures.hpp"

#include <algorithm>

namespace orvane::platform {

namespace {

constexpr std::uint8_t sliceType = 1;
constexpr std::uint8_t idrSliceType = 5;
constexpr std::uint8_t spsType = 7;
constexpr std::uint8_t ppsType = 8;
// Enough of a slice's payload for the fields up to its frame number.
constexpr std::size_t sliceHeadBytes = 32;

// The payload without its emulation-prevention bytes.
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> rbsp;
    rbsp.reserve(payload.size());
    int zeros = 0;
    for (const std::uint8_t byte : payload) {
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        rbsp.push_back(byte);
    }
    return rbsp;
}

void appendEscaped(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> rbsp) {
    int zeros = 0;
    for (const std::uint8_t byte : rbsp) {
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    if (!rbsp.empty() && rbsp.back() == 0) {
        out.push_back(3);
    }
}

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes)
        : bytes_(bytes) {}

    bool failed() const { return failed_; }
    std::size_t position() const { return position_; }

    std::uint32_t bits(std::uint32_t count) {
        std::uint32_t value = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            value = value << 1 | bit();
        }
        return value;
    }
    std::uint32_t bit() {
        if (position_ >= bytes_.size() * 8) {
            failed_ = true;
            return 0;
        }
        const std::uint32_t value = bytes_[position_ / 8] >> (7 - position_ % 8) & 1;
        ++position_;
        return value;
    }
    std::uint32_t ue() {
        int zeros = 0;
        while (bit() == 0) {
            if (failed_ || ++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + bits(zeros));
    }
    std::int32_t se() {
        const std::uint32_t code = ue();
        return code % 2 == 1 ? static_cast<std::int32_t>((code + 1) / 2)
                             : -static_cast<std::int32_t>(code / 2);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

class BitWriter {
public:
    void bits(std::uint32_t value, std::uint32_t count) {
        for (std::uint32_t i = count; i-- > 0;) {
            bit(value >> i & 1);
        }
    }
    void bit(std::uint32_t value) {
        if (used_ % 8 == 0) {
            bytes_.push_back(0);
        }
        if (value != 0) {
            bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (used_ % 8));
        }
        ++used_;
    }
    bool aligned() const { return used_ % 8 == 0; }
    void se(std::int32_t value) {
        ue(value > 0 ? static_cast<std::uint32_t>(value) * 2 - 1
                     : static_cast<std::uint32_t>(-static_cast<std::int64_t>(value)) * 2);
    }
    void ue(std::uint32_t value) {
        const std::uint64_t code = std::uint64_t{value} + 1;
        std::uint32_t length = 0;
        while ((code >> (length + 1)) != 0) {
            ++length;
        }
        bits(0, length);
        for (std::uint32_t i = length + 1; i-- > 0;) {
            bit(static_cast<std::uint32_t>(code >> i & 1));
        }
    }
    // The stop bit and the zeros to the byte's end.
    std::vector<std::uint8_t> finish() {
        bit(1);
        return std::move(bytes_);
    }
    // The zeros to the byte's end (an arithmetic coder's flush wrote the stop bit).
    std::vector<std::uint8_t> finishWithoutStopBit() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t used_ = 0;
};

// Writes `count` bits of `value` over the bits at `position`.
void overwrite(std::vector<std::uint8_t>& bytes, std::size_t position, std::uint32_t value,
               std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = position + i;
        const auto mask = static_cast<std::uint8_t>(0x80 >> (at % 8));
        if (value >> (count - 1 - i) & 1) {
            bytes[at / 8] |= mask;
        } else {
            bytes[at / 8] &= static_cast<std::uint8_t>(~mask);
        }
    }
}

// The arithmetic coder's range of the less probable symbol, by state and range quarter.
constexpr std::uint8_t rangeTabLPS[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158},  {90, 110, 130, 150},  {85, 104, 123, 142},  {81, 99, 117, 135},
    {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},   {66, 80, 95, 110},
    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},
    {41, 50, 59, 69},     {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},
    {33, 41, 48, 56},     {32, 39, 46, 53},     {30, 37, 43, 50},     {29, 35, 41, 48},
    {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},     {23, 28, 33, 39},
    {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},
    {14, 18, 21, 24},     {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},
    {12, 14, 17, 20},     {11, 14, 16, 19},     {11, 13, 15, 18},     {10, 12, 15, 17},
    {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},      {8, 10, 12, 14},
    {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};

// The slice data of a picture of skipped macroblocks in CABAC: each macroblock's skip flag
// (its neighbours are skipped too, so always the first context) and the end-of-slice flag.
// The slice QP is 26, at which the skip flag's context starts with 1 as its more probable
// symbol, so only that symbol is ever coded.
void writeCabacSkips(BitWriter& out, std::uint32_t macroblocks) {
    // Context 11 (cabac_init_idc 0: m 23, n 33) at QP 26: state 70 - 64, 1 more probable.
    std::uint32_t state = ((23 * 26) >> 4) + 33 - 64;
    std::uint32_t low = 0;
    std::uint32_t range = 510;
    bool first = true;
    std::uint32_t outstanding = 0;
    const auto putBit = [&](std::uint32_t bit) {
        if (first) {
            first = false;
        } else {
            out.bit(bit);
        }
        for (; outstanding > 0; --outstanding) {
            out.bit(1 - bit);
        }
    };
    const auto renormalise = [&] {
        while (range < 256) {
            if (low < 256) {
                putBit(0);
            } else if (low >= 512) {
                low -= 512;
                putBit(1);
            } else {
                low -= 256;
                ++outstanding;
            }
            range <<= 1;
            low <<= 1;
        }
    };
    for (std::uint32_t mb = 0; mb < macroblocks; ++mb) {
        range -= rangeTabLPS[state][(range >> 6) & 3];
        state = std::min<std::uint32_t>(state + 1, 62);
        renormalise();
        range -= 2; // end of slice: 0 until the last macroblock
        if (mb + 1 < macroblocks) {
            renormalise();
        }
    }
    low += range;
    range = 2;
    renormalise();
    putBit((low >> 9) & 1);
    out.bits(((low >> 7) & 3) | 1, 2); // the last bit is the stop bit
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
    return stream_.has_value() && lastFrameNum_.has_value();
}

std::vector<std::uint8_t> H264RepeatPictures::makeRepeat() {
    const std::uint32_t mask = (1u << stream_->log2MaxFrameNum) - 1;
    const std::uint32_t frameNum = (*lastFrameNum_ + 1) & mask;
    lastFrameNum_ = frameNum;
    shift_ = (shift_ + 1) & mask;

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
        rbsp = slice.finishWithoutStopBit();
    } else {
        slice.ue(stream_->macroblocks); // every macroblock skipped
        rbsp = slice.finish();
    }

    std::vector<std::uint8_t> unit;
    unit.reserve(rbsp.size() + 4);
    unit.push_back(static_cast<std::uint8_t>(referenceIdc_ << 5 | sliceType));
    appendEscaped(unit, rbsp);
    return unit;
}

bool H264RepeatPictures::passEncoderPicture(std::vector<std::uint8_t>& lengthPrefixedUnits) {
    auto& units = lengthPrefixedUnits;
    // Built only once a slice is renumbered: until then the picture stays as it is.
    std::vector<std::uint8_t> rebuilt;
    bool rewritten = false;
    bool read = true;
    const auto append = [&rebuilt](std::span<const std::uint8_t> unit) {
        const auto size = static_cast<std::uint32_t>(unit.size());
        rebuilt.push_back(static_cast<std::uint8_t>(size >> 24));
        rebuilt.push_back(static_cast<std::uint8_t>(size >> 16));
        rebuilt.push_back(static_cast<std::uint8_t>(size >> 8));
        rebuilt.push_back(static_cast<std::uint8_t>(size));
        rebuilt.insert(rebuilt.end(), unit.begin(), unit.end());
    };
    std::size_t at = 0;
    while (at + 4 <= units.size()) {
        const std::size_t length = std::size_t{units[at]} << 24 | std::size_t{units[at + 1]} << 16 |
                                   std::size_t{units[at + 2]} << 8 | units[at + 3];
        if (length == 0 || at + 4 + length > units.size()) {
            break;
        }
        const std::span<const std::uint8_t> unit(units.data() + at + 4, length);
        std::optional<std::vector<std::uint8_t>> replacement;
        const auto type = static_cast<std::uint8_t>(unit[0] & 0x1F);
        if ((type == sliceType || type == idrSliceType) && !passSlice(unit, replacement)) {
            read = false;
        }
        if (replacement && !rewritten) {
            rebuilt.reserve(units.size() + 64);
            rebuilt.assign(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(at));
            rewritten = true;
        }
        if (rewritten) {
            append(replacement ? std::span<const std::uint8_t>(*replacement) : unit);
        }
        at += 4 + length;
    }
    if (rewritten) {
        rebuilt.insert(rebuilt.end(), units.begin() + static_cast<std::ptrdiff_t>(at), units.end());
        units = std::move(rebuilt);
    }
    if (!read) {
        lastFrameNum_.reset();
        shift_ = 0;
    }
    return read;
}

bool H264RepeatPictures::passSlice(std::span<const std::uint8_t> unit,
                                   std::optional<std::vector<std::uint8_t>>& replacement) {
    if (!stream_ || unit.size() < 2) {
        return false;
    }
    const auto type = static_cast<std::uint8_t>(unit[0] & 0x1F);
    const auto referenceIdc = static_cast<std::uint8_t>(unit[0] >> 5 & 3);
    const std::uint32_t mask = (1u << stream_->log2MaxFrameNum) - 1;
    if (type == idrSliceType) {
        shift_ = 0;
    }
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
    if (referenceIdc != 0) {
        lastFrameNum_ = renumbered;
        referenceIdc_ = referenceIdc;
    }
    return true;
}

} // namespace orvane::platform
