/*
 * Builds the decoding errors. Each factory passes its case and the values that belong to it, with
 * zeros for the rest, to the one private constructor, which has describe compose the text at once.
 */
#include "OrvaneTransport/WireError.hpp"

#include <cstdio>

namespace orvane::transport {

namespace {

std::string describe(WireError::Case errorCase, std::uint8_t byte, std::uint16_t expected,
                     std::uint16_t got) {
    // Every case returns from the switch, so the empty string after it is reached only for a value
    // outside the enumeration.
    switch (errorCase) {
    case WireError::Case::unknownType: {
        // The text takes 30 characters and a terminator, so it fits; a tag of 7 prints as 0x07.
        char text[40];
        std::snprintf(text, sizeof text, "Unknown message type tag: 0x%02X",
                      static_cast<unsigned>(byte));
        return text;
    }
    case WireError::Case::unknownCodec:
        // The byte is promoted to an integer here, so codec 7 prints as the digit 7 and not as a
        // control character.
        return "Unknown codec id: " + std::to_string(byte);
    case WireError::Case::versionMismatch:
        return "Protocol version mismatch: expected " + std::to_string(expected) + ", got " +
               std::to_string(got);
    case WireError::Case::truncated:
        return "Frame truncated: fewer bytes available than declared";
    case WireError::Case::oversized:
        // The limit is spelled out in the text, so it must be edited by hand if
        // WireFormat::maxPayloadLength changes.
        return "Frame payload exceeds the 16 MiB maximum";
    case WireError::Case::reservedFlagsSet:
        return "Reserved flag bits must be zero";
    case WireError::Case::malformedPayload:
        return "Payload length does not match the message type";
    }
    return {};
}

} // namespace

WireError::WireError(Case errorCase, std::uint8_t byte, std::uint16_t expected, std::uint16_t got)
    : case_(errorCase)
    , byte_(byte)
    , expected_(expected)
    , got_(got)
    , description_(describe(errorCase, byte, expected, got)) {}

WireError WireError::unknownType(std::uint8_t tag) {
    // The braced return needs the constructor to stay non-explicit.
    return {Case::unknownType, tag, 0, 0};
}
WireError WireError::unknownCodec(std::uint8_t codec) {
    return {Case::unknownCodec, codec, 0, 0};
}
WireError WireError::versionMismatch(std::uint16_t expected, std::uint16_t got) {
    return {Case::versionMismatch, 0, expected, got};
}
WireError WireError::truncated() {
    return {Case::truncated, 0, 0, 0};
}
WireError WireError::oversized() {
    return {Case::oversized, 0, 0, 0};
}
WireError WireError::reservedFlagsSet() {
    return {Case::reservedFlagsSet, 0, 0, 0};
}
WireError WireError::malformedPayload() {
    return {Case::malformedPayload, 0, 0, 0};
}

} // namespace orvane::transport
