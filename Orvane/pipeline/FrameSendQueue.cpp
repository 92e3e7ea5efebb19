/*
 * Decides for each offered packet whether it is sent at once, queued or dropped, and numbers the
 * ones that go out. enqueue starts a transmission; takeNext must follow each completion, since it
 * alone clears sending once the backlog is empty.
 */
#include "Orvane/pipeline/FrameSendQueue.hpp"

#include <algorithm>

namespace orvane {

FrameSendQueue::EnqueueResult FrameSendQueue::enqueue(EncodedPacket packet) {
    if (awaitingKeyframe) {
        if (!packet.isKeyframe) {
            return DroppedAwaitingKeyframe{};
        }
        awaitingKeyframe = false;
    }
    if (!sending) {
        sending = true;
        return SendNow{numbered(std::move(packet))};
    }
    backlog.push_back(std::move(packet));
    while (backlog.size() > backlogLimit) {
        // A ninth waiting packet evicts the oldest disposable one, which may be the new packet
        // itself; the result is Queued even then. Dropped packets use no sequence number.
        auto disposable = std::find_if(backlog.begin(), backlog.end(),
                                       [](const EncodedPacket& p) { return p.isDisposable; });
        if (disposable == backlog.end()) {
            backlog.clear();
            awaitingKeyframe = true;
            return Overflowed{};
        }
        backlog.erase(disposable);
    }
    return Queued{};
}

std::optional<FrameSendQueue::Outgoing> FrameSendQueue::takeNext() {
    if (backlog.empty()) {
        sending = false;
        return std::nullopt;
    }
    EncodedPacket packet = std::move(backlog.front());
    backlog.erase(backlog.begin());
    return numbered(std::move(packet));
}

FrameSendQueue::Outgoing FrameSendQueue::numbered(EncodedPacket packet) {
    const std::uint32_t sequence = nextSequence;
    ++nextSequence; // unsigned: wraps to 0
    return Outgoing{std::move(packet), sequence};
}

} // namespace orvane
