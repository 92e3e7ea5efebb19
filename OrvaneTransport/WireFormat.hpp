/*
 * Holds the numbers that both ends of a connection must agree on: message tags, bit flags, byte
 * positions and upper limits. There are no functions here, and changing a value on one end alone
 * makes the two ends read the same bytes differently.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// The wire protocol's constants, shared by both ends of the connection.
namespace orvane::transport::WireFormat {

inline constexpr std::uint16_t protocolVersion = 3;
inline constexpr std::uint32_t maxPayloadLength = 16'777'216; // 16 MiB
inline constexpr std::size_t headerLength = 5;
// Where the packet sink stamps the send time into a video-frame-header frame.
inline constexpr std::size_t sendStampOffset = 43;

// Tags are distinct one-byte values. The numbers 6 and 9 have no name here, so comparing a tag
// with the lowest and highest value doesn't prove it is known.
inline constexpr std::uint8_t helloTag = 1;
inline constexpr std::uint8_t videoFrameHeaderTag = 2;
inline constexpr std::uint8_t clockSyncRequestTag = 3;
inline constexpr std::uint8_t clockSyncResponseTag = 4;
inline constexpr std::uint8_t recoveryRequestTag = 5;
inline constexpr std::uint8_t clientIdentityTag = 7;
inline constexpr std::uint8_t inputEventTag = 8;
inline constexpr std::uint8_t clientFeaturesTag = 10;
inline constexpr std::uint8_t decoderReportTag = 11;
inline constexpr std::uint8_t effectiveModeTag = 12;
inline constexpr std::uint8_t sessionEndTag = 13;

// Each capability is a single bit, so several combine with OR: capabilityBit0 and
// capabilityDisplaySettings together give 513.
inline constexpr std::uint32_t capabilityBit0 = 1;
inline constexpr std::uint32_t capabilityBit1 = 2;
inline constexpr std::uint32_t capabilityBit2 = 4;
inline constexpr std::uint32_t capabilityBit3 = 8;
inline constexpr std::uint32_t capabilityBit4 = 16;
inline constexpr std::uint32_t capabilityBit5 = 32;
inline constexpr std::uint32_t capabilityBit6 = 64;
inline constexpr std::uint32_t capabilityBit7 = 128;
inline constexpr std::uint32_t capabilityBit8 = 256;
inline constexpr std::uint32_t capabilityDisplaySettings = 512;

// These flags reuse values of the capability bits (1 is also capabilityBit0), so the two sets
// can't share one field.
inline constexpr std::uint32_t featureRequestsKeyframes = 1;
inline constexpr std::uint32_t featureDecoderCapabilities = 2;
inline constexpr std::uint32_t featureDisplaySection = 4;
inline constexpr std::uint32_t featureUnderstandsSessionEnd = 8;
inline constexpr std::uint32_t featureUnderstandsGoingToSleep = 16;

inline constexpr std::size_t maxDecoderComponents = 16;
inline constexpr std::size_t maxDecoderProfiles = 4;
inline constexpr std::size_t maxModeHistory = 8;
// Lies above 15, the highest index in a list of maxDecoderComponents entries, so it can't be
// mistaken for a real one.
inline constexpr std::uint8_t unspecifiedComponentIndex = 255;

} // namespace orvane::transport::WireFormat
