/*
 * Works in one forward pass: the parameter sets go out first, then each length field is read,
 * checked and swapped for a start code. No state is kept between calls and no error is reported,
 * so a malformed sample shows only as a shorter result.
 */
#include "Orvane/pipeline/AnnexBFraming.hpp"

#include <limits>

namespace orvane {
namespace {

void appendUnit(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit) {
    out.insert(out.end(), annexBStartCode.begin(), annexBStartCode.end());
    out.insert(out.end(), unit.begin(), unit.end());
}

// The big-endian length at the front of `field`; none when it does not fit in an int64.
std::optional<std::uint64_t> readLength(std::span<const std::uint8_t> field) {
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t length = 0;
    for (const std::uint8_t byte : field) {
        // Tested before the shift, which could otherwise pass the limit. The largest value let
        // through, 2^55 - 1, becomes at most 2^63 - 1 with a last byte of 255. Leading zero bytes
        // add nothing, so fields longer than eight bytes can still be read.
        if (length > (limit >> 8)) {
            return std::nullopt;
        }
        length = (length << 8) | byte;
    }
    return length;
}

} // namespace

std::vector<std::uint8_t>
annexBFraming(std::span<const std::uint8_t> sample, std::int64_t lengthFieldSize,
              const std::optional<std::vector<SharedBytes>>& parameterSets) {
    std::vector<std::uint8_t> out;
    std::size_t expected = sample.size();
    if (parameterSets) {
        for (const auto& set : *parameterSets) {
            expected += annexBStartCode.size() + set.size();
        }
    }
    // Exact enough for 4-byte length fields, which a start code replaces one for one. With 2-byte
    // fields each unit grows by two bytes, so the vector may still reallocate.
    out.reserve(expected + annexBStartCode.size());
    if (parameterSets) {
        for (const auto& set : *parameterSets) {
            appendUnit(out, set.bytes());
        }
    }
    if (lengthFieldSize <= 0 || static_cast<std::uint64_t>(lengthFieldSize) > sample.size()) {
        return out;
    }
    const auto n = static_cast<std::size_t>(lengthFieldSize);
    std::size_t position = 0;
    // position never passes the sample's end, so this subtraction cannot wrap.
    while (sample.size() - position >= n) {
        const auto length = readLength(sample.subspan(position, n));
        if (!length || *length == 0) {
            break;
        }
        const std::size_t unitStart = position + n;
        // Compared with what is left, so that no sum can overflow.
        if (*length > std::uint64_t{sample.size() - unitStart}) {
            break;
        }
        const auto unitLength = static_cast<std::size_t>(*length);
        appendUnit(out, sample.subspan(unitStart, unitLength));
        position = unitStart + unitLength;
    }
    return out;
}

} // namespace orvane
