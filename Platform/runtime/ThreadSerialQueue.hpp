#pragma once

#include "Platform/runtime/SerialQueue.hpp"

#include <memory>

namespace orvane::platform {

// The real serial queue: one detached worker thread per queue. Timers are kept by the worker
// and measured on the media clock (CLOCK_MONOTONIC, std::chrono::steady_clock). Made by
// QtRuntime::makeSerialQueue; needs no Qt event loop.
//
// `failureSink` receives a text for every exception escaping a job or timer handler, on the
// worker thread.
std::shared_ptr<SerialQueue>
makeThreadSerialQueue(std::string label, QualityOfService qos,
                      std::function<void(const std::string&)> failureSink);

// The worker thread's name for a queue label: without a leading "com.orvane.mac.", cut to the
// 15 bytes Linux allows (never inside a UTF-8 sequence).
std::string threadNameForLabel(const std::string& label);

} // namespace orvane::platform
