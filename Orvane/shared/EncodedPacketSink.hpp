#pragma once

#include "Orvane/shared/EncodedPacket.hpp"

namespace orvane {

// Where an encoder generation hands each encoded picture. The encoder calls `send` on its
// output thread, once per picture, in output order; an implementation must not block that
// thread for long and must accept the calls while other threads use it.
class EncodedPacketSink {
public:
    virtual ~EncodedPacketSink() = default;
    virtual void send(EncodedPacket packet) = 0;
};

} // namespace orvane
