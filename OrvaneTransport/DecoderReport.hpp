#pragma once

#include <cstdint>

namespace orvane::transport {

// The tablet's report about an effective mode, named by sessionToken, episode and attempt.
struct DecoderReport {
    std::uint32_t sessionToken = 0;
    std::uint16_t episode = 0;
    std::uint16_t attempt = 0;
    std::uint8_t kind = 0;
    std::uint8_t componentIndex = 0;
    std::uint8_t stage = 0;
    std::uint16_t reasonCode = 0;
    std::uint32_t elapsedMs = 0;
    std::uint8_t alternatesLeft = 0;

    friend bool operator==(const DecoderReport&, const DecoderReport&) = default;
};

} // namespace orvane::transport
