#pragma once

#include "OrvaneTransport/WireEnums.hpp"

#include <memory>

namespace orvane::platform {
class Connection;
} // namespace orvane::platform

namespace orvane {

// How the stream server drives the packet sink that carries the video on its connection. The
// server gets the sink at construction through this interface, so that it needs nothing of the
// video pipeline. Both operations are called on the main thread.
class PacketSinkAttaching {
public:
    virtual ~PacketSinkAttaching() = default;

    // Sends the video on `connection` from now on, starting afresh at a keyframe (which the
    // sink asks the encoder for); an empty pointer detaches, and the sink drops every packet.
    // Attaching the connection that is already attached starts afresh too.
    virtual void attach(std::shared_ptr<platform::Connection> connection) = 0;

    // The tablet asked for recovery: the sink forces a keyframe (at most one per 0.1 s).
    virtual void requestRecovery(transport::RecoveryReason reason) = 0;
};

} // namespace orvane
