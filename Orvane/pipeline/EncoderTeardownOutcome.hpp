#pragma once

namespace orvane {

// How an encoder generation's teardown ended: its session was invalidated (or it had none), or
// the generation had been given up after a hang and its invalidation may never return.
enum class EncoderTeardownOutcome { completed, abandoned };

} // namespace orvane
