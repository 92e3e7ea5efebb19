#pragma once

#include "OrvaneTransport/WireFormat.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace orvane::transport {

struct DecoderProfileCapability {
    std::uint8_t profile = 0;
    std::uint8_t maxLevel = 0;
    std::uint16_t pointMask = 0; // wide shape; see VideoLadder::pointMaskAllows

    friend bool operator==(const DecoderProfileCapability&,
                           const DecoderProfileCapability&) = default;
};

struct DecoderComponentCapability {
    std::uint8_t index = 0;
    std::uint8_t codec = 0; // CodecId wire value
    std::uint8_t decoderClass = 0;
    std::uint8_t flags = 0; // carried as sent
    std::uint32_t maxBitrateBps = 0;
    std::vector<DecoderProfileCapability> profiles;

    friend bool operator==(const DecoderComponentCapability&,
                           const DecoderComponentCapability&) = default;
};

struct DecoderCapabilities {
    std::uint32_t tabletVersionCode = 0;
    std::uint32_t sessionToken = 0; // 0: none held
    std::vector<DecoderComponentCapability> components;

    friend bool operator==(const DecoderCapabilities&, const DecoderCapabilities&) = default;
};

struct DisplaySection {
    std::uint16_t panelLongPx = 0;
    std::uint16_t panelShortPx = 0;
    std::uint16_t glassLongTenthMm = 0;
    std::uint16_t glassShortTenthMm = 0;
    // One tall-shape point mask per profile entry of the decoder section, in section order.
    std::vector<std::uint16_t> tallPointMasks;

    friend bool operator==(const DisplaySection&, const DisplaySection&) = default;
};

// What the tablet can do. A section that was announced but could not be read is absent; the
// flags still tell that it was announced. The encoder writes sections by presence and leaves
// the flags as they are, so they read back as written only when the two agree.
struct ClientFeatures {
    std::uint32_t flags = 0;
    std::optional<DecoderCapabilities> decoderCapabilities;
    std::optional<DisplaySection> display;

    bool requestsKeyframes() const noexcept {
        return (flags & WireFormat::featureRequestsKeyframes) != 0;
    }
    bool understandsSessionEnd() const noexcept {
        return (flags & WireFormat::featureUnderstandsSessionEnd) != 0;
    }
    bool understandsGoingToSleep() const noexcept {
        return (flags & WireFormat::featureUnderstandsGoingToSleep) != 0;
    }

    friend bool operator==(const ClientFeatures&, const ClientFeatures&) = default;
};

} // namespace orvane::transport
