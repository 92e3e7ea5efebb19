#pragma once

#include "OrvaneTransport/WireFormat.hpp"

#include <cstdint>

namespace orvane::transport {

// The host's first message on a ready connection.
struct Hello {
    std::uint16_t protocolVersion = WireFormat::protocolVersion;
    std::uint32_t capabilities = 0;

    friend bool operator==(const Hello&, const Hello&) = default;
};

} // namespace orvane::transport
