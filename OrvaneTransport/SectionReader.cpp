/*
 * Hands out integers from a shared WireReader while counting them against a byte budget. Other
 * code must not read from that reader while a section is in use, or the budget could exceed what
 * is left.
 */
#include "OrvaneTransport/SectionReader.hpp"

#include "OrvaneTransport/WireReader.hpp"

#include <algorithm>

namespace orvane::transport {

SectionReader::SectionReader(WireReader& reader, std::size_t budget) noexcept
    : reader_(reader)
    , budget_(std::min(budget, reader.remaining())) {}

// A refused read leaves the budget untouched: with one byte left, readU16 yields nothing but a
// later readU8 still succeeds.
bool SectionReader::take(std::size_t count) noexcept {
    if (count > budget_) {
        return false;
    }
    budget_ -= count;
    return true;
}

// The budget never exceeds what the reader holds, so the reads below cannot throw.
std::optional<std::uint8_t> SectionReader::readU8() noexcept {
    if (!take(1)) {
        return std::nullopt;
    }
    return reader_.readU8();
}

std::optional<std::uint16_t> SectionReader::readU16() noexcept {
    if (!take(2)) {
        return std::nullopt;
    }
    return reader_.readU16();
}

std::optional<std::uint32_t> SectionReader::readU32() noexcept {
    if (!take(4)) {
        return std::nullopt;
    }
    return reader_.readU32();
}

} // namespace orvane::transport
