#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvane::transport {

class WireReader;

// Reads optional sections that may be cut short: every read first takes its size from the
// budget, and a read that does not fit yields no value instead of failing the whole message.
class SectionReader {
public:
    // `budget` must not exceed what the reader has left.
    SectionReader(WireReader& reader, std::size_t budget) noexcept;

    std::optional<std::uint8_t> readU8() noexcept;
    std::optional<std::uint16_t> readU16() noexcept;
    std::optional<std::uint32_t> readU32() noexcept;

    std::size_t budget() const noexcept { return budget_; }

private:
    bool take(std::size_t count) noexcept;

    WireReader& reader_;
    std::size_t budget_;
};

} // namespace orvane::transport
