#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvane::transport {

// Thrown by the encoder for a message whose field cannot be represented on the wire (a string
// over 65,535 bytes, a count that does not fit its field, ...). Encoding never narrows silently:
// a truncated count would make the peer misread everything after it.
class EncodeLimitError : public std::length_error {
public:
    EncodeLimitError(std::string field, std::uint64_t value, std::uint64_t limit);

    // The field that broke its limit, e.g. "ClientIdentity.deviceName".
    const std::string& field() const noexcept { return field_; }
    std::uint64_t value() const noexcept { return value_; }
    std::uint64_t limit() const noexcept { return limit_; }

private:
    std::string field_;
    std::uint64_t value_;
    std::uint64_t limit_;
};

} // namespace orvane::transport
