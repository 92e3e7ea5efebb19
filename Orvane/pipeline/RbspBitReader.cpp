/*
 * Strips the escape bytes from a NAL unit and reads fields from bytes, most significant bit first.
 * Stripping has to come before reading, or the fields after an escape byte would be shifted by
 * eight bits. Running out of bits throws MalformedParameterSet.
 */
#include "Orvane/pipeline/RbspBitReader.hpp"

#include <stdexcept>

namespace orvane {

std::vector<std::uint8_t> rbspOf(std::span<const std::uint8_t> nalUnit) {
    std::vector<std::uint8_t> out;
    out.reserve(nalUnit.size());
    int zeros = 0;
    for (std::size_t i = 0; i < nalUnit.size(); ++i) {
        std::uint8_t byte = nalUnit[i];
        // 00 00 03 01 becomes 00 00 01; a 03 that ends the unit is dropped.
        if (zeros == 2 && byte == 0x03) {
            // The escape byte goes; the byte after it is copied as it is and starts a new count.
            zeros = 0;
            if (++i == nalUnit.size()) {
                break;
            }
            byte = nalUnit[i];
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

std::uint64_t RbspBitReader::readBits(unsigned n) {
    if (n > 64) {
        throw std::invalid_argument("RbspBitReader reads at most 64 bits at a time");
    }
    // Checked before any bit is taken, so a failed read leaves the offset unmoved.
    if (n > bitsLeft()) {
        throw MalformedParameterSet();
    }
    std::uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i) {
        const std::uint8_t byte = bytes_[bitOffset_ / 8];
        value = (value << 1) | ((byte >> (7 - bitOffset_ % 8)) & 1u);
        ++bitOffset_;
    }
    return value;
}

void RbspBitReader::skipBits(std::uint64_t n) {
    if (n > bitsLeft()) {
        throw MalformedParameterSet();
    }
    bitOffset_ += n;
}

std::uint64_t RbspBitReader::readUnsignedExpGolomb() {
    unsigned zeros = 0;
    while (readBits(1) == 0) {
        if (++zeros > maxLeadingZeros) {
            throw MalformedParameterSet();
        }
    }
    // For 00101 the loop counts two zeros and consumes the 1; the last two bits give 1, so the
    // result is 3 + 1 = 4.
    return ((std::uint64_t{1} << zeros) - 1) + readBits(zeros);
}

} // namespace orvane
