#pragma once

// The per-message payload encoders and decoders behind FrameCodec. Internal to the library:
// other code encodes and decodes whole frames through FrameCodec.

#include "OrvaneTransport/Message.hpp"
#include "OrvaneTransport/WireReader.hpp"
#include "OrvaneTransport/WireWriter.hpp"

#include <cstddef>

namespace orvane::transport::payload {

// Each size() is the exact payload length that write() appends, so that the frame is
// allocated once. write() throws EncodeLimitError for a field that does not fit. Each read
// function decodes one payload from a reader spanning exactly that payload.

std::size_t size(const Hello& message) noexcept;
void write(const Hello& message, WireWriter& out);
Hello readHello(WireReader& in);

std::size_t size(const VideoFrameHeader& message) noexcept;
void write(const VideoFrameHeader& message, WireWriter& out);
VideoFrameHeader readVideoFrameHeader(WireReader& in);

std::size_t size(const ClockSyncRequest& message) noexcept;
void write(const ClockSyncRequest& message, WireWriter& out);
ClockSyncRequest readClockSyncRequest(WireReader& in);

std::size_t size(const ClockSyncResponse& message) noexcept;
void write(const ClockSyncResponse& message, WireWriter& out);
ClockSyncResponse readClockSyncResponse(WireReader& in);

std::size_t size(const RecoveryRequest& message) noexcept;
void write(const RecoveryRequest& message, WireWriter& out);
RecoveryRequest readRecoveryRequest(WireReader& in);

std::size_t size(const ClientIdentity& message) noexcept;
void write(const ClientIdentity& message, WireWriter& out);
ClientIdentity readClientIdentity(WireReader& in);

std::size_t size(const InputEvent& message) noexcept;
void write(const InputEvent& message, WireWriter& out);
InputEvent readInputEvent(WireReader& in);

std::size_t size(const ClientFeatures& message) noexcept;
void write(const ClientFeatures& message, WireWriter& out);
ClientFeatures readClientFeatures(WireReader& in);

std::size_t size(const EffectiveMode& message) noexcept;
void write(const EffectiveMode& message, WireWriter& out);
EffectiveMode readEffectiveMode(WireReader& in);

std::size_t size(const DecoderReport& message) noexcept;
void write(const DecoderReport& message, WireWriter& out);
DecoderReport readDecoderReport(WireReader& in);

std::size_t size(const SessionEnd& message) noexcept;
void write(const SessionEnd& message, WireWriter& out);
SessionEnd readSessionEnd(WireReader& in);

// Fixed-size messages: any other payload length is malformed.
void expectPayloadLength(const WireReader& in, std::size_t length);

} // namespace orvane::transport::payload
