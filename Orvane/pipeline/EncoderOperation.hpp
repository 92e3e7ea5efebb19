#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane {

// The kinds of call into a compression session that the hang watchdog times. The raw values
// are part of the watchdog's in-flight word and fit in its three low bits.
enum class EncoderOperation : std::uint8_t {
    create = 0,
    firstFrame = 1,
    encode = 2,
    setProperty = 3,
    invalidate = 4
};

// The case name, as log lines write it: "create", "firstFrame", "encode", "setProperty",
// "invalidate".
std::string_view encoderOperationName(EncoderOperation operation) noexcept;

// None for a raw value above 4.
std::optional<EncoderOperation> encoderOperationFromRaw(std::uint64_t raw) noexcept;

} // namespace orvane
