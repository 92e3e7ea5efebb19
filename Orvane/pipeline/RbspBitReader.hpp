#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

namespace orvane {

// A parameter set that cannot be read or is not accepted. Carries nothing: the plan check
// turns every such failure into one reason.
class MalformedParameterSet : public std::exception {
public:
    const char* what() const noexcept override { return "malformed parameter set"; }
};

// The raw byte sequence payload of a NAL unit: its bytes with the emulation-prevention bytes
// (the 0x03 after two zero bytes) removed. The NAL header stays in front.
std::vector<std::uint8_t> rbspOf(std::span<const std::uint8_t> nalUnit);

// Reads the bits of an RBSP, most significant bit of each byte first. Every read that would go
// past the last bit throws MalformedParameterSet, so a cut-short parameter set fails cleanly.
class RbspBitReader {
public:
    explicit RbspBitReader(std::vector<std::uint8_t> bytes)
        : bytes_(std::move(bytes)) {}

    // n from 0 to 64; 0 reads nothing and gives 0.
    std::uint64_t readBits(unsigned n);
    bool readFlag() { return readBits(1) != 0; }
    void skipBits(std::uint64_t n);
    // Unsigned Exp-Golomb. Up to 30 leading zero bits; a 31st fails, which keeps every value
    // below 2^31.
    std::uint64_t readUnsignedExpGolomb();

    std::uint64_t bitOffset() const noexcept { return bitOffset_; }
    std::uint64_t bitsLeft() const noexcept { return bitCount() - bitOffset_; }

    static constexpr unsigned maxLeadingZeros = 30;

private:
    std::uint64_t bitCount() const noexcept { return std::uint64_t{bytes_.size()} * 8; }

    std::vector<std::uint8_t> bytes_;
    std::uint64_t bitOffset_ = 0;
};

} // namespace orvane
