#pragma once

#include "Platform/runtime/Clock.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane::platform {

// When a timer source fires. Times are on the media clock, counted from the moment the timer is
// made.
struct TimerSchedule {
    Duration firstFire{};               // delay of the first fire (zero: at once)
    std::optional<Duration> interval{}; // period of the later fires; absent: fires once
    Duration leeway{};                  // how late a fire may come; the real queue aims at the
                                        // deadline, the virtual one fires exactly on it
    bool operator==(const TimerSchedule&) const = default;
};

// A timer firing on a serial queue. Its handler runs on that queue, one fire at a time, never
// overlapping the queue's jobs. A repeating timer keeps its grid: the fire after a late one is
// at the next multiple of the interval, and missed fires are not made up.
//
// cancel() is safe from any thread (also from the handler); once it returns no further fire
// starts (a fire already running finishes). Destroying the last handle cancels the timer.
//
// The handler must not own its owner: capture a std::weak_ptr and lock it in the handler, e.g.
//   timer_ = queue->makeTimer(schedule, [weak = weak_from_this()] {
//       if (auto self = weak.lock()) self->tick();
//   });
class TimerSource {
public:
    virtual ~TimerSource() = default;
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
};

// A queue with one worker: jobs run one at a time, in the order they were added. async() is
// safe from any thread. Dropping the last handle lets the jobs already added finish; the worker
// is never joined, so a job stuck in a hung call is abandoned with its thread: neither
// destroying the handle nor exiting the process waits for it.
class SerialQueue {
public:
    virtual ~SerialQueue() = default;

    virtual const std::string& label() const = 0;
    virtual QualityOfService qualityOfService() const = 0;

    virtual void async(std::function<void()> job) = 0;

    // True while the calling code runs as a job or timer handler of this queue.
    virtual bool isCurrent() const = 0;

    // Makes a timer on this queue; it is scheduled at once.
    virtual std::shared_ptr<TimerSource> makeTimer(TimerSchedule schedule,
                                                   std::function<void()> handler) = 0;
};

} // namespace orvane::platform
