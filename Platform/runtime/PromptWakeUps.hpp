#pragma once

#include <chrono>
#include <optional>

namespace orvane::platform {

// Asks the scheduler to run the calling thread in short turns, so that it gets a processor soon
// after it is woken even when every processor is busy. With the default turn (3 ms on eight
// processors) a thread woken beside a busy one may wait that long; the main thread and the TLS
// network thread hand each send over to each other, so every such wait stalls the link. Their
// share of the processors stays the same. The thread's nice value and policy are kept; a thread
// under a real-time policy, and a system that cannot shorten turns, are left as they are. True
// when the turn is now the short one.
bool requestPromptWakeUps();

// How long a turn the calling thread gets, when the system says.
std::optional<std::chrono::microseconds> currentTurn();

} // namespace orvane::platform
