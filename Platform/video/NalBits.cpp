/*
 * Reads and writes NAL unit payloads bit by bit, the most significant bit of a byte first, and
 * codes CABAC bins into the same bit stream. Fields have to be read or patched in a payload freed
 * of its emulation-prevention bytes, and those bytes put back afterwards, since they shift every
 * later bit position. The arithmetic encoder holds a reference to a bit writer, so header fields
 * and coded bins land in one stream in the order of the calls, and that writer must outlive it.
 * The reader reports trouble through a lasting flag and not by exceptions, so a caller can parse a
 * run of fields and check once at the end.
 */
#include "Platform/video/NalBits.hpp"

#include <algorithm>

namespace orvane::platform::nalbits {

namespace {

// The range of the less probable symbol, by probability state and range quarter.
constexpr std::uint8_t rangeTabLps[64][4] = {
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

// The state after a less probable symbol.
constexpr std::uint8_t transIdxLps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
};

} // namespace

// Counts the zero bytes just before each byte and drops a 3 that follows two of them: 00 00 03 01
// becomes 00 00 01. The count restarts after a dropped byte, so 00 00 03 00 00 03 loses both
// threes.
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

// The zero count starts afresh here and does not look at what `out` already ends with, such as a
// unit header.
void appendEscaped(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> rbsp) {
    int zeros = 0;
    for (const std::uint8_t byte : rbsp) {
        if (zeros >= 2 && byte <= 3) {
            // The inserted 3 breaks the run of zeros, so the byte after it counts as the first of
            // a new run: four zero bytes go out as 00 00 03 00 00, and the closing rule below adds
            // another 03.
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    // A NAL unit may not end in a zero byte, so a payload that does gets a closing 3.
    if (!rbsp.empty() && rbsp.back() == 0) {
        out.push_back(3);
    }
}

// `position` counts bits from the start of `bytes`, and the range must already exist, since
// nothing is appended. The field may straddle bytes: four bits of 1011 at position 6 set the last
// two bits of byte 0 to 10 and the first two of byte 1 to 11.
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

// A count of 0 reads nothing and gives 0, which ue() relies on for its one-bit code.
std::uint32_t BitReader::bits(std::uint32_t count) {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        value = value << 1 | bit();
    }
    return value;
}

std::uint32_t BitReader::bit() {
    // The position stays put at the end of the data, and the zero returned here would keep ue()
    // counting for ever if it did not check the flag.
    if (position_ >= bytes_.size() * 8) {
        failed_ = true;
        return 0;
    }
    const std::uint32_t value = bytes_[position_ / 8] >> (7 - position_ % 8) & 1;
    ++position_;
    return value;
}

// Counts the leading zeros, then adds that many suffix bits to 2^zeros - 1: 00101 has two zeros
// and the suffix 01, so 3 + 1 = 4. More than 31 zeros fail, which keeps the result within 32 bits.
std::uint32_t BitReader::ue() {
    int zeros = 0;
    while (bit() == 0) {
        if (failed_ || ++zeros > 31) {
            failed_ = true;
            return 0;
        }
    }
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + bits(zeros));
}

// Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 give 1, -1, 2, -2.
std::int32_t BitReader::se() {
    const std::uint32_t code = ue();
    return code % 2 == 1 ? static_cast<std::int32_t>((code + 1) / 2)
                         : -static_cast<std::int32_t>(code / 2);
}

void BitWriter::bits(std::uint32_t value, std::uint32_t count) {
    for (std::uint32_t i = count; i-- > 0;) {
        bit(value >> i & 1);
    }
}

void BitWriter::bit(std::uint32_t value) {
    // A byte is added only when its first bit is written, already zeroed, so just the one bits
    // need setting and an unfinished byte is padded with zeros.
    if (used_ % 8 == 0) {
        bytes_.push_back(0);
    }
    if (value != 0) {
        bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (used_ % 8));
    }
    ++used_;
}

void BitWriter::ue(std::uint32_t value) {
    // Widened before adding one, so that the largest 32-bit value does not wrap to 0.
    const std::uint64_t code = std::uint64_t{value} + 1;
    std::uint32_t length = 0;
    while ((code >> (length + 1)) != 0) {
        ++length;
    }
    // `length` is the index of the code's highest set bit. Value 4 gives code 5, binary 101, and
    // length 2: two zeros, then the three bits, 00101.
    bits(0, length);
    for (std::uint32_t i = length + 1; i-- > 0;) {
        bit(static_cast<std::uint32_t>(code >> i & 1));
    }
}

void BitWriter::se(std::int32_t value) {
    ue(value > 0 ? static_cast<std::uint32_t>(value) * 2 - 1
                 : static_cast<std::uint32_t>(-static_cast<std::int64_t>(value)) * 2);
}

// Maps the start to a distance from the middle: 63 and 64 both give state 0, with 0 and 1 as the
// more probable symbol, and the clamp keeps the state at 62 or below. With m = -3, n = 69 and qp =
// 26 the product -78 floors to -5 (plain division would give -4), so preState is 64.
CabacContext CabacContext::start(int m, int n, int qp) {
    // The slope times the quantiser is floored, negative or not.
    const int scaled = m * std::clamp(qp, 0, 51);
    const int floored = scaled >= 0 ? scaled / 16 : -((-scaled + 15) / 16);
    const int preState = std::clamp(floored + n, 1, 126);
    CabacContext context;
    if (preState <= 63) {
        context.state = static_cast<std::uint8_t>(63 - preState);
        context.mostProbable = 0;
    } else {
        context.state = static_cast<std::uint8_t>(preState - 64);
        context.mostProbable = 1;
    }
    return context;
}

void CabacWriter::decision(CabacContext& context, std::uint32_t bin) {
    // Renormalising keeps the range between 256 and 510, so these two bits pick its quarter: 256
    // to 319 is column 0, and the starting 510 is column 3.
    const std::uint32_t lps = rangeTabLps[context.state][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != context.mostProbable) {
        // The less probable symbol owns the upper part of the interval, so low moves up past the
        // other part.
        low_ += range_;
        range_ = lps;
        // At state 0 both symbols are about equally likely, so a miss swaps them; the state itself
        // stays 0.
        if (context.state == 0) {
            context.mostProbable = static_cast<std::uint8_t>(1 - context.mostProbable);
        }
        context.state = transIdxLps[context.state];
    } else {
        context.state = static_cast<std::uint8_t>(std::min(context.state + 1, 62));
    }
    renormalise();
}

void CabacWriter::terminate(std::uint32_t bin) {
    range_ -= 2;
    if (bin == 0) {
        renormalise();
        return;
    }
    low_ += range_;
    // A range of 2 makes renormalise() shift seven times, which pushes out the bits that settle
    // the code; the three written after it empty the rest of low. The coder is not reset, so
    // further bins need a new CabacWriter.
    range_ = 2;
    renormalise();
    putBit((low_ >> 9) & 1);
    out_.bits(((low_ >> 7) & 3) | 1, 2);
}

// Doubles the interval until the range is at least 256, giving out a bit once low settles it.
// Between 256 and 511 a later carry could still change the bit, so it is only counted: low 270
// with range 240 becomes low 28, range 480 and one outstanding bit.
void CabacWriter::renormalise() {
    while (range_ < 256) {
        if (low_ < 256) {
            putBit(0);
        } else if (low_ >= 512) {
            low_ -= 512;
            putBit(1);
        } else {
            low_ -= 256;
            ++outstanding_;
        }
        range_ <<= 1;
        low_ <<= 1;
    }
}

void CabacWriter::putBit(std::uint32_t bit) {
    // The first bit is always 0, because low plus range starts at 510, below 512; it is dropped,
    // not written.
    if (first_) {
        first_ = false;
    } else {
        out_.bit(bit);
    }
    // Outstanding bits are the opposite of the one that settles them: with two waiting, a 1 goes
    // out as 100 and a 0 as 011.
    for (; outstanding_ > 0; --outstanding_) {
        out_.bit(1 - bit);
    }
}

bool rewriteLengthPrefixedUnits(std::vector<std::uint8_t>& units, const UnitPass& pass) {
    // Built only once a unit is replaced: until then the picture stays as it is.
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
        // A zero length or one that runs past the end stops the walk without changing the result;
        // whatever is left is kept as it stands.
        if (length == 0 || at + 4 + length > units.size()) {
            break;
        }
        const std::span<const std::uint8_t> unit(units.data() + at + 4, length);
        std::optional<std::vector<std::uint8_t>> replacement;
        // The unit is a view into `units`, which stays unmodified until the walk is over. A
        // replacement counts even when the pass returns false.
        if (!pass(unit, replacement)) {
            read = false;
        }
        // At the first replacement everything before this unit is copied as it was, length
        // prefixes included; from then on each unit has to be appended, replaced or not.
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
    return read;
}

} // namespace orvane::platform::nalbits
