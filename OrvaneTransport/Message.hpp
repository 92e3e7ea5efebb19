#pragma once

#include "OrvaneTransport/ClientFeatures.hpp"
#include "OrvaneTransport/ClientIdentity.hpp"
#include "OrvaneTransport/ClockSyncRequest.hpp"
#include "OrvaneTransport/ClockSyncResponse.hpp"
#include "OrvaneTransport/DecoderReport.hpp"
#include "OrvaneTransport/EffectiveMode.hpp"
#include "OrvaneTransport/Hello.hpp"
#include "OrvaneTransport/InputEvent.hpp"
#include "OrvaneTransport/RecoveryRequest.hpp"
#include "OrvaneTransport/SessionEnd.hpp"
#include "OrvaneTransport/VideoFrameHeader.hpp"

#include <cstdint>
#include <variant>

namespace orvane::transport {

// One wire message. The wire tag of each case is fixed by messageTag, not by the order here.
using Message = std::variant<Hello, VideoFrameHeader, ClockSyncRequest, ClockSyncResponse,
                             RecoveryRequest, ClientIdentity, InputEvent, ClientFeatures,
                             EffectiveMode, DecoderReport, SessionEnd>;

// The WireFormat tag of the message's case.
std::uint8_t messageTag(const Message& message) noexcept;

} // namespace orvane::transport
