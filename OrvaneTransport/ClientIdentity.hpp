#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::transport {

struct ClientIdentity {
    std::string deviceId;   // UTF-8
    std::string deviceName; // UTF-8
    // DER of the tablet's certificate; absent when the payload ends after the name.
    std::optional<std::vector<std::uint8_t>> clientCert;

    friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

} // namespace orvane::transport
