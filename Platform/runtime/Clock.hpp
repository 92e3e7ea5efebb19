#pragma once

#include <chrono>
#include <cstdint>

namespace orvane::platform {

// The three clocks the host reads.
//  - media: uptime (CLOCK_MONOTONIC); stops while the computer sleeps. The host's "media time":
//    every ...WallClockMicros field and every hang deadline is on this clock.
//  - continuous: CLOCK_BOOTTIME; keeps running while the computer sleeps.
//  - wall: the calendar clock (std::chrono::system_clock); may jump when the user sets it.
enum class Clock { media, continuous, wall };

// A span of time on any clock.
using Duration = std::chrono::nanoseconds;

// A reading of a clock: the time since the clock's origin (boot for media and continuous, the
// Unix epoch for wall).
using ClockTime = std::chrono::nanoseconds;

// Quality of service of a serial queue or of background work. On Linux it only names the intent;
// threads are not re-prioritised.
enum class QualityOfService { userInteractive, userInitiated, standard, utility, background };

} // namespace orvane::platform
