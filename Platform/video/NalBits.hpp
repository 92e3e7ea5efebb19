#pragma once

// Bit-level reading and writing of NAL unit payloads, shared by the pictures made by hand
// (H264RepeatPictures, HevcRepeatPictures): exp-Golomb fields, emulation prevention, and the
// arithmetic coder both codecs' CABAC uses.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace orvane::platform::nalbits {

// The payload without its emulation-prevention bytes.
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> payload);

// Appends `rbsp` with emulation-prevention bytes where a start code could be read.
void appendEscaped(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> rbsp);

// Walks a picture given as 4-byte length-prefixed NAL units, handing each unit to `pass`, which
// may set a replacement for it; the picture is rebuilt only when one does. False when `pass`
// returned false for a unit (the walk goes on to the end).
using UnitPass = std::function<bool(std::span<const std::uint8_t> unit,
                                    std::optional<std::vector<std::uint8_t>>& replacement)>;
bool rewriteLengthPrefixedUnits(std::vector<std::uint8_t>& units, const UnitPass& pass);

// Writes `count` bits of `value` over the bits at `position`.
void overwrite(std::vector<std::uint8_t>& bytes, std::size_t position, std::uint32_t value,
               std::uint32_t count);

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes)
        : bytes_(bytes) {}

    // Reading past the end, or an exp-Golomb code too long, fails the reader for good; it
    // then reads zeros.
    bool failed() const { return failed_; }
    std::size_t position() const { return position_; }

    std::uint32_t bits(std::uint32_t count);
    std::uint32_t bit();
    std::uint32_t ue();
    std::int32_t se();
    void skip(std::size_t count) {
        position_ += count;
        if (position_ > bytes_.size() * 8) {
            failed_ = true;
        }
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

class BitWriter {
public:
    void bits(std::uint32_t value, std::uint32_t count);
    void bit(std::uint32_t value);
    void ue(std::uint32_t value);
    void se(std::int32_t value);
    bool aligned() const { return used_ % 8 == 0; }
    // A one bit and the zeros to the byte's end: the RBSP stop bit, or a byte alignment.
    void alignWithOne() {
        bit(1);
        while (!aligned()) {
            bit(0);
        }
    }
    // The bytes written, the last one filled with zeros.
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t used_ = 0;
};

// A context variable of the arithmetic coder: its probability state and more probable symbol.
struct CabacContext {
    std::uint8_t state = 0;
    std::uint8_t mostProbable = 0;

    // The context's start at the slice's quantiser, from its slope and offset.
    static CabacContext start(int m, int n, int qp);
    bool operator==(const CabacContext&) const = default;
};

// The arithmetic encoder. Its output goes to a BitWriter from the writer's current position.
class CabacWriter {
public:
    explicit CabacWriter(BitWriter& out)
        : out_(out) {}

    void decision(CabacContext& context, std::uint32_t bin);
    // A terminating bin; 1 ends the arithmetic code, and the last bit the flush writes is a one
    // that stands as the stop bit or the first bit of a byte alignment.
    void terminate(std::uint32_t bin);

private:
    void renormalise();
    void putBit(std::uint32_t bit);

    BitWriter& out_;
    std::uint32_t low_ = 0;
    std::uint32_t range_ = 510;
    bool first_ = true;
    std::uint32_t outstanding_ = 0;
};

} // namespace orvane::platform::nalbits
