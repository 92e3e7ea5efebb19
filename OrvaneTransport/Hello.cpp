/*
 * Encodes and decodes the six-byte hello payload, rejecting a peer whose protocol version differs,
 * and defines the exact-length check that other fixed-size payload readers call first.
 */
#include "OrvaneTransport/Hello.hpp"

#include "OrvaneTransport/PayloadCodec.hpp"
#include "OrvaneTransport/WireError.hpp"

namespace orvane::transport::payload {

std::size_t size(const Hello&) noexcept {
    return 6;
}

void write(const Hello& message, WireWriter& out) {
    out.writeU16(message.protocolVersion);
    out.writeU32(message.capabilities);
}

Hello readHello(WireReader& in) {
    expectPayloadLength(in, 6);
    Hello hello;
    hello.protocolVersion = in.readU16();
    hello.capabilities = in.readU32();
    // Checked once both fields are read; the error carries the local version as expected and the
    // received one as got.
    if (hello.protocolVersion != WireFormat::protocolVersion) {
        throw WireError::versionMismatch(WireFormat::protocolVersion, hello.protocolVersion);
    }
    return hello;
}

void expectPayloadLength(const WireReader& in, std::size_t length) {
    if (in.payloadLength() != length) {
        throw WireError::malformedPayload();
    }
}

} // namespace orvane::transport::payload
