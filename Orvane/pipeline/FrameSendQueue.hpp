#pragma once

#include "Orvane/shared/EncodedPacket.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace orvane {

// The packet sink's send queue: one frame in flight, a short backlog behind it, and a wait for
// a keyframe after anything that breaks the chain of pictures. A plain value, guarded by the
// packet sink's lock.
struct FrameSendQueue {
    static constexpr std::size_t backlogLimit = 8;

    // A frame to transmit now, with its sequence number.
    struct Outgoing {
        EncodedPacket packet;
        std::uint32_t sequence = 0;
        bool operator==(const Outgoing&) const = default;
    };

    struct SendNow {
        Outgoing outgoing;
        bool operator==(const SendNow&) const = default;
    };
    struct Queued {
        bool operator==(const Queued&) const = default;
    };
    struct DroppedAwaitingKeyframe {
        bool operator==(const DroppedAwaitingKeyframe&) const = default;
    };
    struct Overflowed {
        bool operator==(const Overflowed&) const = default;
    };
    using EnqueueResult = std::variant<SendNow, Queued, DroppedAwaitingKeyframe, Overflowed>;

    std::vector<EncodedPacket> backlog; // oldest first; at most 8 after each append
    bool sending = false;               // a frame is in flight and its completion is pending
    std::uint32_t nextSequence = 0;     // wraps from 4,294,967,295 to 0
    bool awaitingKeyframe = true;       // drop everything but keyframes

    // Offers a packet: sends it now when nothing is in flight, else queues it. Past 8 waiting
    // packets the oldest disposable one goes; when none is disposable the whole backlog goes,
    // the new packet with it, and the queue waits for a keyframe.
    EnqueueResult enqueue(EncodedPacket packet);

    // After the frame in flight has completed: the oldest waiting packet, now in flight, or
    // nothing (and no frame is in flight any more).
    std::optional<Outgoing> takeNext();

    bool operator==(const FrameSendQueue&) const = default;

private:
    Outgoing numbered(EncodedPacket packet);
};

} // namespace orvane
