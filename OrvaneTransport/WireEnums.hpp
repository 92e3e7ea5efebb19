/*
 * Fixes the byte values of the wire enumerations. Writers pass an enumerator through rawValue to
 * get its byte, and readers hand a received byte to the matching FromRaw function, which returns
 * an empty optional for a value without an enumerator. The arrays at the end list the enumerators
 * of four of the types in numeric order.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>

// The small enumerations of the wire messages. Each has its raw wire value (rawValue) and a
// construction from a raw value that gives no value outside the protocol's range.
namespace orvane::transport {

// These numbers are the wire format: renumbering an enumerator changes what a peer reads.
enum class CodecId : std::uint8_t { h264 = 1, hevc = 2 };

enum class RecoveryReason : std::uint8_t { sequenceGap = 0, decoderError = 1 };

// Starts at 1, so the default kind of 0 in InputEvent matches no enumerator.
enum class InputKind : std::uint8_t {
    pointerMove = 1,
    pointerDown = 2,
    pointerUp = 3,
    rightClick = 4,
    scroll = 5,
    zoom = 6,
    penDown = 7,
    penMove = 8,
    penUp = 9,
    penHover = 10,
};

// Zero is changed, not began, so a zero byte does not mark the start of a scroll.
enum class ScrollPhase : std::uint8_t {
    changed = 0,
    began = 1,
    ended = 2,
    momentumBegan = 3,
    momentumChanged = 4,
    momentumEnded = 5,
};

// readSessionEnd treats any byte other than goingToSleep as sharingStopped, so a third reason
// added here would be decoded as sharingStopped until that reader changes.
enum class SessionEndReason : std::uint8_t { sharingStopped = 1, goingToSleep = 2 };

// Where the Mac's screens lie as seen from the tablet.
enum class HostSide : std::uint8_t { unknown = 0, left = 1, right = 2, top = 3, bottom = 4 };

// The raw value counts quarter turns: 3 is rotated270.
enum class WireRotation : std::uint8_t {
    standard = 0,
    rotated90 = 1,
    rotated180 = 2,
    rotated270 = 3,
};

// Scoped enumerations do not convert to integers implicitly, so each type has its own overload; a
// new wire enumeration needs one too.
constexpr std::uint8_t rawValue(CodecId value) noexcept {
    return static_cast<std::uint8_t>(value);
}
constexpr std::uint8_t rawValue(RecoveryReason value) noexcept {
    return static_cast<std::uint8_t>(value);
}
constexpr std::uint8_t rawValue(InputKind value) noexcept {
    return static_cast<std::uint8_t>(value);
}
constexpr std::uint8_t rawValue(ScrollPhase value) noexcept {
    return static_cast<std::uint8_t>(value);
}
constexpr std::uint8_t rawValue(SessionEndReason value) noexcept {
    return static_cast<std::uint8_t>(value);
}
constexpr std::uint8_t rawValue(HostSide value) noexcept {
    return static_cast<std::uint8_t>(value);
}
constexpr std::uint8_t rawValue(WireRotation value) noexcept {
    return static_cast<std::uint8_t>(value);
}

// The caller decides what an empty result means: readVideoFrameHeader throws unknownCodec, while
// readSessionEnd falls back to HostSide::unknown.
std::optional<CodecId> codecIdFromRaw(std::uint8_t raw) noexcept;
std::optional<RecoveryReason> recoveryReasonFromRaw(std::uint8_t raw) noexcept;
std::optional<InputKind> inputKindFromRaw(std::uint8_t raw) noexcept;
std::optional<ScrollPhase> scrollPhaseFromRaw(std::uint8_t raw) noexcept;
std::optional<SessionEndReason> sessionEndReasonFromRaw(std::uint8_t raw) noexcept;
std::optional<HostSide> hostSideFromRaw(std::uint8_t raw) noexcept;
std::optional<WireRotation> wireRotationFromRaw(std::uint8_t raw) noexcept;

// The size is written out: a new enumerator needs both a larger count and an entry. A count raised
// without an entry would leave a zero element, which is no InputKind.
inline constexpr std::array<InputKind, 10> allInputKinds{
    InputKind::pointerMove, InputKind::pointerDown, InputKind::pointerUp, InputKind::rightClick,
    InputKind::scroll,      InputKind::zoom,        InputKind::penDown,   InputKind::penMove,
    InputKind::penUp,       InputKind::penHover,
};

inline constexpr std::array<ScrollPhase, 6> allScrollPhases{
    ScrollPhase::changed,       ScrollPhase::began,           ScrollPhase::ended,
    ScrollPhase::momentumBegan, ScrollPhase::momentumChanged, ScrollPhase::momentumEnded,
};

// Includes unknown, so code that walks this list also meets the value that names no side.
inline constexpr std::array<HostSide, 5> allHostSides{
    HostSide::unknown, HostSide::left, HostSide::right, HostSide::top, HostSide::bottom,
};

inline constexpr std::array<WireRotation, 4> allWireRotations{
    WireRotation::standard,
    WireRotation::rotated90,
    WireRotation::rotated180,
    WireRotation::rotated270,
};

} // namespace orvane::transport
