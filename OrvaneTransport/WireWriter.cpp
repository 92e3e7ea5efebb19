/*
 * Encodes fields at the end of a byte vector that the caller owns and must keep alive. Integers go
 * out most significant byte first, and strings and arrays get a 16-bit length in front. Lengths
 * and counts are checked before anything is appended, so a refused field leaves the vector as it
 * was.
 */
#include "OrvaneTransport/WireWriter.hpp"

#include "OrvaneTransport/EncodeLimitError.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace orvane::transport {

namespace {

constexpr std::size_t maxCount16 = 0xFFFF;

// Each field is appended as one block, so a reserved payload grows without per-byte checks.
template <std::size_t width>
void appendBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value) {
    std::array<std::uint8_t, width> bytes;
    for (std::size_t i = 0; i < width; ++i) {
        // For width 2 and value 258 the shifts are 8 and 0, which give the bytes 1 and 2.
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace

void WireWriter::reserve(std::size_t additional) {
    // The vector's own reserve takes a total capacity, so the bytes already written are added.
    out_.reserve(out_.size() + additional);
}

void WireWriter::writeU8(std::uint8_t value) {
    out_.push_back(value);
}

void WireWriter::writeU16(std::uint16_t value) {
    appendBigEndian<2>(out_, value);
}

void WireWriter::writeU32(std::uint32_t value) {
    appendBigEndian<4>(out_, value);
}

void WireWriter::writeU64(std::uint64_t value) {
    appendBigEndian<8>(out_, value);
}

void WireWriter::writeString(std::string_view value, std::string_view field) {
    if (value.size() > maxCount16) {
        throw EncodeLimitError(std::string(field), value.size(), maxCount16);
    }
    writeU16(static_cast<std::uint16_t>(value.size()));
    // The text is copied unchecked; WireReader::readString accepts only valid UTF-8, so the caller
    // must pass that.
    out_.insert(out_.end(), value.begin(), value.end());
}

void WireWriter::writeByteArray(std::span<const std::uint8_t> value, std::string_view field) {
    if (value.size() > maxCount16) {
        throw EncodeLimitError(std::string(field), value.size(), maxCount16);
    }
    writeU16(static_cast<std::uint16_t>(value.size()));
    out_.insert(out_.end(), value.begin(), value.end());
}

void WireWriter::writeCount8(std::size_t count, std::string_view field, std::size_t limit) {
    // A limit of 300 becomes 255, so the cast below can't lose bits.
    limit = std::min<std::size_t>(limit, 0xFF);
    if (count > limit) {
        throw EncodeLimitError(std::string(field), count, limit);
    }
    writeU8(static_cast<std::uint8_t>(count));
}

} // namespace orvane::transport
