/*
 * Encodes and decodes a device id, a device name and an optional certificate, each behind a
 * two-byte length. No flag announces the certificate: the reader takes any bytes left after the
 * name as its start, so it has to stay behind both strings.
 */
#include "OrvaneTransport/ClientIdentity.hpp"

#include "OrvaneTransport/PayloadCodec.hpp"
#include "OrvaneTransport/Utf8.hpp"
#include "OrvaneTransport/WireError.hpp"

#include <string_view>

namespace orvane::transport::payload {

// A certificate that is present but empty still adds its two length bytes, which keeps it distinct
// from an absent one.
std::size_t size(const ClientIdentity& message) noexcept {
    std::size_t total = 2 + message.deviceId.size() + 2 + message.deviceName.size();
    if (message.clientCert) {
        total += 2 + message.clientCert->size();
    }
    return total;
}

void write(const ClientIdentity& message, WireWriter& out) {
    out.writeString(message.deviceId, "ClientIdentity.deviceId");
    out.writeString(message.deviceName, "ClientIdentity.deviceName");
    if (message.clientCert) {
        out.writeByteArray(*message.clientCert, "ClientIdentity.clientCert");
    }
}

ClientIdentity readClientIdentity(WireReader& in) {
    // The strings are read as views and copied out only once the payload has been read whole.
    const auto asText = [](std::span<const std::uint8_t> bytes) {
        // The view borrows the payload's memory, which must stay alive until the strings are
        // copied below.
        return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    const std::string_view deviceId = asText(in.readBytes(in.readU16()));
    const std::string_view deviceName = asText(in.readBytes(in.readU16()));
    ClientIdentity identity;
    if (in.remaining() > 0) {
        identity.clientCert = in.readByteArray();
    }
    // Bytes after the certificate are left unread.
    if (!isValidUtf8(deviceId) || !isValidUtf8(deviceName)) {
        throw WireError::malformedPayload();
    }
    identity.deviceId = std::string(deviceId);
    identity.deviceName = std::string(deviceName);
    return identity;
}

} // namespace orvane::transport::payload
