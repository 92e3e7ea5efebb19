// Fuzzes FrameCodec::decode with bytes as a tablet could send them.
//
// Properties, each a crash when broken:
// - decode either returns or throws WireError; any other exception escapes and aborts.
// - a decoded frame never claims more bytes than there are, and decoding in place at an offset
//   gives what decoding the same bytes on their own gives (bytes before the offset and after
//   the frame are never looked at).
// - whatever decodes encodes back to a frame that decodes to the same message, and encoding
//   that message again gives the same bytes.
//
// Normalisations: the protocol allows two, and both happen on the way in, so a decoded message
// is already in its normal form and the round trip compares exactly. A sharing-stopped session
// end never carries a side (decoded as unknown); a client-features message only holds the
// sections its flags announce, and no display section when an announced decoder section was
// unreadable. normalised() applies both, and the target checks that they change nothing.

#include "OrvaneTransport/FrameCodec.hpp"
#include "OrvaneTransport/WireError.hpp"
#include "OrvaneTransport/WireFormat.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace {

using orvane::transport::ClientFeatures;
using orvane::transport::HostSide;
using orvane::transport::Message;
using orvane::transport::SessionEnd;
using orvane::transport::SessionEndReason;
using orvane::transport::WireError;
namespace FrameCodec = orvane::transport::FrameCodec;
namespace WireFormat = orvane::transport::WireFormat;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

Message normalised(Message message) {
    if (auto* end = std::get_if<SessionEnd>(&message)) {
        if (end->reason == SessionEndReason::sharingStopped) {
            end->side = HostSide::unknown;
        }
    } else if (auto* features = std::get_if<ClientFeatures>(&message)) {
        const bool decoders = (features->flags & WireFormat::featureDecoderCapabilities) != 0;
        if (!decoders) {
            features->decoderCapabilities.reset();
        }
        if ((features->flags & WireFormat::featureDisplaySection) == 0 ||
            (decoders && !features->decoderCapabilities)) {
            features->display.reset();
        }
    }
    return message;
}

// The outcome of one decode: the frame, or the error.
struct Outcome {
    std::optional<FrameCodec::Decoded> decoded;
    std::optional<WireError> error;

    bool operator==(const Outcome&) const = default;
};

Outcome decodeAt(std::span<const std::uint8_t> bytes, std::int64_t offset) {
    try {
        return {FrameCodec::decode(bytes, offset), std::nullopt};
    } catch (const WireError& error) {
        return {std::nullopt, error};
    }
}

void checkRoundTrip(const Message& message) {
    check(normalised(message) == message);
    const std::vector<std::uint8_t> frame = FrameCodec::encode(message);
    const auto again = FrameCodec::decode(frame, 0);
    check(again.bytesConsumed == static_cast<std::int64_t>(frame.size()));
    check(again.message == message);
    check(FrameCodec::encode(again.message) == frame);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const Outcome plain = decodeAt(input, 0);
    if (plain.decoded) {
        check(plain.decoded->bytesConsumed >= 5 &&
              static_cast<std::size_t>(plain.decoded->bytesConsumed) <= size);
        checkRoundTrip(plain.decoded->message);
    }

    // The same bytes behind garbage and before more bytes, decoded in place at the offset.
    static constexpr std::uint8_t garbage[] = {0x0C, 0xFF, 0x00, 0x00, 0x00, 0x13, 0x02};
    for (const std::size_t prefix : {std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
        std::vector<std::uint8_t> buffer(garbage, garbage + prefix);
        buffer.insert(buffer.end(), input.begin(), input.end());
        const Outcome shifted = decodeAt(buffer, static_cast<std::int64_t>(prefix));
        check(shifted == plain);
        if (plain.decoded) {
            buffer.insert(buffer.end(), garbage, garbage + prefix);
            check(decodeAt(buffer, static_cast<std::int64_t>(prefix)) == plain);
        }
    }

    // Offsets that leave no header are truncated, never read outside the buffer.
    check(decodeAt(input, -1).error == WireError::truncated());
    check(decodeAt(input, static_cast<std::int64_t>(size) + 1).error == WireError::truncated());
    return 0;
}
