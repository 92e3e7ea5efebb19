#include "Platform/video/AnnexBUnits.hpp"

#include <cstring>

namespace orvane::platform {

namespace {

// Position just after the next start code at or after `from`, and where that start code
// begins; {size, size} when there is none.
struct StartCode {
    std::size_t begin;
    std::size_t payload;
};

StartCode findStartCode(std::span<const std::uint8_t> stream, std::size_t from) {
    // Looks for the code's 1 with memchr and then checks the two zeros before it: a 1 is rare in
    // coded pictures, so this runs at memchr's speed instead of a byte-by-byte comparison.
    std::size_t one = from + 2;
    while (one < stream.size()) {
        const auto* found = static_cast<const std::uint8_t*>(
            std::memchr(stream.data() + one, 1, stream.size() - one));
        if (!found) {
            break;
        }
        one = static_cast<std::size_t>(found - stream.data());
        if (stream[one - 1] == 0 && stream[one - 2] == 0) {
            return {one - 2, one + 1};
        }
        ++one;
    }
    return {stream.size(), stream.size()};
}

} // namespace

std::vector<std::span<const std::uint8_t>> splitAnnexB(std::span<const std::uint8_t> stream) {
    std::vector<std::span<const std::uint8_t>> units;
    auto code = findStartCode(stream, 0);
    while (code.payload < stream.size()) {
        auto next = findStartCode(stream, code.payload);
        std::size_t end = next.begin;
        // The zero byte of a four-byte start code, and any trailing zeros, are not the unit's.
        while (end > code.payload && stream[end - 1] == 0) {
            --end;
        }
        if (end > code.payload) {
            units.push_back(stream.subspan(code.payload, end - code.payload));
        }
        code = next;
    }
    return units;
}

bool isParameterSetUnit(VideoCodecType codec, std::span<const std::uint8_t> unit) noexcept {
    if (unit.empty()) {
        return false;
    }
    if (codec == VideoCodecType::hevc) {
        int type = (unit[0] >> 1) & 0x3F;
        return type >= 32 && type <= 34;
    }
    int type = unit[0] & 0x1F;
    return type == 7 || type == 8;
}

LengthPrefixedPicture lengthPrefixedFromAnnexB(VideoCodecType codec,
                                               std::span<const std::uint8_t> stream) {
    LengthPrefixedPicture picture;
    picture.units.reserve(stream.size() + 16);
    for (auto unit : splitAnnexB(stream)) {
        if (isParameterSetUnit(codec, unit)) {
            picture.parameterSets.emplace_back(unit.begin(), unit.end());
            continue;
        }
        auto length = static_cast<std::uint32_t>(unit.size());
        picture.units.push_back(static_cast<std::uint8_t>(length >> 24));
        picture.units.push_back(static_cast<std::uint8_t>(length >> 16));
        picture.units.push_back(static_cast<std::uint8_t>(length >> 8));
        picture.units.push_back(static_cast<std::uint8_t>(length));
        picture.units.insert(picture.units.end(), unit.begin(), unit.end());
    }
    return picture;
}

} // namespace orvane::platform
