#pragma once

#include "OrvaneTransport/WireEnums.hpp"
#include "OrvaneTransport/WireFormat.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace orvane::transport {

// One attempt of the host's recent history for the session.
struct ModeAttemptOutcome {
    std::uint8_t codec = 0;
    std::uint8_t profile = 0;
    std::uint8_t ladderIndex = 0;
    std::uint8_t frameRate = 0;
    std::uint8_t componentIndex = 0;
    std::uint8_t outcome = 0;

    friend bool operator==(const ModeAttemptOutcome&, const ModeAttemptOutcome&) = default;
};

// The video mode the host chose for the tablet. A terminal one (terminal != 0) carries no
// mode: zero fields, component index 255 and no rotation.
struct EffectiveMode {
    std::uint32_t sessionToken = 0;
    std::uint16_t episode = 0;
    std::uint16_t attempt = 0;
    std::uint8_t codec = 0; // CodecId wire value, 0 when terminal
    std::uint8_t profile = 0;
    std::uint8_t level = 0;
    std::uint8_t ladderIndex = 0;
    std::uint8_t frameRate = 0;
    std::uint8_t componentIndex = WireFormat::unspecifiedComponentIndex;
    std::uint32_t avgBitrateCeilingBps = 0;
    std::uint32_t peakBitrateCeilingBps = 0;
    std::uint8_t reason = 0;
    std::uint8_t terminal = 0;
    std::uint32_t remainingMs = 0;
    std::vector<ModeAttemptOutcome> history; // at most WireFormat::maxModeHistory
    std::optional<WireRotation> rotation;

    friend bool operator==(const EffectiveMode&, const EffectiveMode&) = default;
};

} // namespace orvane::transport
