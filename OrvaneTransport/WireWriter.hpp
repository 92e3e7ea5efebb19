#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvane::transport {

// Appends big-endian fields to a growing byte array. The length-prefixed and counted writers
// refuse values their field cannot carry with an EncodeLimitError naming the field.
class WireWriter {
public:
    explicit WireWriter(std::vector<std::uint8_t>& out) noexcept
        : out_(out) {}

    // Reserves room for `additional` more bytes, so that a payload is written without regrowth.
    void reserve(std::size_t additional);

    void writeU8(std::uint8_t value);
    void writeU16(std::uint16_t value);
    void writeU32(std::uint32_t value);
    void writeU64(std::uint64_t value);
    // A 16-bit byte count, then the UTF-8 bytes.
    void writeString(std::string_view value, std::string_view field);
    // A 16-bit byte count, then the bytes.
    void writeByteArray(std::span<const std::uint8_t> value, std::string_view field);
    // A one-byte count of at most `limit` (and never above 255).
    void writeCount8(std::size_t count, std::string_view field, std::size_t limit = 255);

    std::size_t size() const noexcept { return out_.size(); }

private:
    std::vector<std::uint8_t>& out_;
};

} // namespace orvane::transport
