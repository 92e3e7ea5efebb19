/*
 * Converts received bytes to enumerators. A cast alone would accept any byte, so each function
 * tests the range first, and the bounds must change along with the enumerators in the header.
 */
#include "OrvaneTransport/WireEnums.hpp"

namespace orvane::transport {

std::optional<CodecId> codecIdFromRaw(std::uint8_t raw) noexcept {
    // Codec numbering starts at 1, so a zero byte is no codec.
    if (raw == 1 || raw == 2) {
        return static_cast<CodecId>(raw);
    }
    return std::nullopt;
}

std::optional<RecoveryReason> recoveryReasonFromRaw(std::uint8_t raw) noexcept {
    if (raw <= 1) {
        return static_cast<RecoveryReason>(raw);
    }
    return std::nullopt;
}

std::optional<InputKind> inputKindFromRaw(std::uint8_t raw) noexcept {
    if (raw >= 1 && raw <= 10) {
        return static_cast<InputKind>(raw);
    }
    return std::nullopt;
}

std::optional<ScrollPhase> scrollPhaseFromRaw(std::uint8_t raw) noexcept {
    if (raw <= 5) {
        return static_cast<ScrollPhase>(raw);
    }
    return std::nullopt;
}

std::optional<SessionEndReason> sessionEndReasonFromRaw(std::uint8_t raw) noexcept {
    // readSessionEnd does not go through this check; it compares the byte with goingToSleep
    // itself.
    if (raw == 1 || raw == 2) {
        return static_cast<SessionEndReason>(raw);
    }
    return std::nullopt;
}

std::optional<HostSide> hostSideFromRaw(std::uint8_t raw) noexcept {
    // Zero is a valid value, unknown. A byte of 5 gives no value, which readSessionEnd also turns
    // into unknown.
    if (raw <= 4) {
        return static_cast<HostSide>(raw);
    }
    return std::nullopt;
}

std::optional<WireRotation> wireRotationFromRaw(std::uint8_t raw) noexcept {
    if (raw <= 3) {
        return static_cast<WireRotation>(raw);
    }
    return std::nullopt;
}

} // namespace orvane::transport
