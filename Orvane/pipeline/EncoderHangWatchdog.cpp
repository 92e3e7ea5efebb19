/*
 * A marked call travels as one 64-bit word: the encoder's side stores it, the timer's tick reads
 * it, the judge compares its deadline with the clocks, and the tick swaps it for 0 to claim it.
 * The judge runs even when the word is 0, because it needs the time of each tick to notice pauses.
 * The locks for the queue, the judge and the timer are held briefly and not across a timer's
 * cancel or the hang callback.
 */
#include "Orvane/pipeline/EncoderHangWatchdog.hpp"

#include <algorithm>
#include <limits>

namespace orvane {
namespace {

std::uint64_t micros(platform::ClockTime time) {
    const auto count = std::chrono::duration_cast<std::chrono::microseconds>(time).count();
    // A negative reading becomes 0; cast directly, it would wrap to a huge unsigned time and
    // expire every deadline.
    return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

std::uint64_t positiveDifference(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

// Time spent asleep before this instant: how far the continuous clock has run ahead.
std::uint64_t sleepOffset(WatchdogInstant instant) {
    return positiveDifference(instant.continuousMicros, instant.uptimeMicros);
}

// This is 2^61 - 1: times 8 plus an operation of at most 7, it still fits in 64 bits.
constexpr std::uint64_t maxDeadline = std::numeric_limits<std::uint64_t>::max() >> 3;

} // namespace

WatchdogClock watchdogClock(const platform::Runtime& runtime) {
    return [&runtime] {
        return WatchdogInstant{micros(runtime.now(platform::Clock::media)),
                               micros(runtime.now(platform::Clock::continuous))};
    };
}

// An encode that starts at 10 s with a 4 s limit has the deadline 14'000'000 and the word
// 112'000'002. A tick at 13.9 s lets it run; one at exactly 14 s finds it expired.
bool EncoderHangJudge::evaluate(std::uint64_t word, const EncoderHangLimits& limits,
                                WatchdogInstant now) {
    bool expired = false;
    // The operation create is raw 0, so only the whole word tells an idle slot from a call.
    if (const auto operation = encoderOperationFromRaw(word % 8); word != 0 && operation) {
        const std::uint64_t deadline = word / 8;
        const std::uint64_t limit = limits.limitFor(*operation);
        observe(word, deadline, limit, now);
        // The token is the whole word, so an extension does not pass to a call with another
        // deadline or operation.
        const std::uint64_t effective =
            rearmedToken_ == word ? std::max(rearmedDeadlineMicros_, deadline) : deadline;
        expired = effective <= now.uptimeMicros;
    }
    // Stored after observe, which needs the previous tick to measure the pause.
    lastTick_ = now;
    return expired;
}

void EncoderHangJudge::observe(std::uint64_t word, std::uint64_t deadline, std::uint64_t limit,
                               WatchdogInstant now) {
    if (!lastTick_) {
        return;
    }
    const WatchdogInstant last = *lastTick_;
    // Two kinds of pause show up differently. Stalled ticks widen the uptime gap, while a 60 s
    // sleep may leave that gap at 250 ms but moves the offset between the clocks by 60 s.
    const std::uint64_t gap = positiveDifference(now.uptimeMicros, last.uptimeMicros);
    const std::uint64_t slept = positiveDifference(sleepOffset(now), sleepOffset(last));
    if (gap <= pauseMicros && slept <= pauseMicros) {
        return;
    }
    // The call began after the previous tick: the pause came before it and is no excuse.
    if (deadline > limit && last.uptimeMicros < deadline - limit) {
        // With a deadline of 14 s and a limit of 4 s the call began at 10 s: a last tick at 9.8 s
        // ends here, one at 10.2 s goes on to the extension.
        return;
    }
    if (rearmedToken_ == word) {
        return;
    }
    // A tick at 30 s with a 4 s limit moves the deadline to 34 s. The in-flight word itself stays
    // unchanged, so clearing and claiming the call work as before.
    rearmedToken_ = word;
    rearmedDeadlineMicros_ = std::min(now.uptimeMicros + limit, maxDeadline);
}

std::shared_ptr<platform::SerialQueue> EncoderWatchdogQueue::queue() {
    std::lock_guard lock(mutex_);
    if (!queue_) {
        queue_ = runtime_.makeSerialQueue(std::string(label), platform::QualityOfService::utility);
    }
    return queue_;
}

std::shared_ptr<EncoderHangWatchdog>
EncoderWatchdogQueue::makeWatchdog(EncoderHangLimits limits, WatchdogClock clock,
                                   std::function<void(EncoderHangReport)> onHang) {
    // Built before the lock is taken, because queue() locks the same non-recursive mutex.
    auto watchdog =
        EncoderHangWatchdog::make(queue(), std::move(limits), std::move(clock), std::move(onHang));
    bool stopped = false;
    {
        std::lock_guard lock(mutex_);
        // Read under the lock that stopAll sets it under: a watchdog is either listed before
        // stopAll takes the list or sees the flag and is cancelled here.
        stopped = stopped_;
        if (!stopped) {
            // Drops the entries of released watchdogs, so the list does not grow with each
            // generation.
            std::erase_if(watchdogs_, [](const auto& each) { return each.expired(); });
            watchdogs_.push_back(watchdog);
        }
    }
    if (stopped) {
        watchdog->cancel();
    }
    return watchdog;
}

void EncoderWatchdogQueue::stopAll() {
    std::vector<std::weak_ptr<EncoderHangWatchdog>> watchdogs;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        watchdogs.swap(watchdogs_);
    }
    // Outside the lock: a cancel may wait for a tick under way.
    for (const auto& each : watchdogs) {
        if (auto watchdog = each.lock()) {
            watchdog->cancel();
        }
    }
}

std::shared_ptr<EncoderHangWatchdog>
EncoderHangWatchdog::make(std::shared_ptr<platform::SerialQueue> queue, EncoderHangLimits limits,
                          WatchdogClock clock, OnHang onHang) {
    auto watchdog = std::make_shared<EncoderHangWatchdog>(Passkey{}, std::move(limits),
                                                          std::move(clock), std::move(onHang));
    const platform::TimerSchedule schedule{watchdog->limits_.tick, watchdog->limits_.tick, leeway};
    auto timer = queue->makeTimer(schedule, [weak = std::weak_ptr(watchdog)] {
        if (auto self = weak.lock()) {
            self->tick();
        }
    });
    // No call can be marked until make returns, so a tick that comes before this assignment finds
    // the word 0 and has no need of timer_.
    std::lock_guard lock(watchdog->timerMutex_);
    watchdog->timer_ = std::move(timer);
    return watchdog;
}

EncoderHangWatchdog::EncoderHangWatchdog(Passkey, EncoderHangLimits limits, WatchdogClock clock,
                                         OnHang onHang)
    : limits_(std::move(limits))
    , clock_(std::move(clock))
    , onHang_(std::move(onHang)) {}

// A running tick holds a shared reference, so this can run on the watchdog queue when the owner
// lets go during a tick.
EncoderHangWatchdog::~EncoderHangWatchdog() {
    cancel();
}

std::uint64_t EncoderHangWatchdog::word(EncoderOperation operation,
                                        std::uint64_t deadlineMicros) noexcept {
    return std::min(deadlineMicros, maxDeadline) * 8 + static_cast<std::uint64_t>(operation);
}

void EncoderHangWatchdog::markCall(EncoderOperation operation) {
    markCall(operation, clock_().uptimeMicros);
}

void EncoderHangWatchdog::markCall(EncoderOperation operation, std::uint64_t startMicros) {
    const std::uint64_t limit = limits_.limitFor(operation);
    // Compares before adding so that the sum cannot wrap; the subtraction relies on a limit no
    // greater than maxDeadline.
    const std::uint64_t deadline =
        startMicros > maxDeadline - limit ? maxDeadline : startMicros + limit;
    // There is one slot: marking a second call before the first is cleared replaces it and ends
    // its watch.
    inFlight_.store(word(operation, deadline), std::memory_order_release);
}

bool EncoderHangWatchdog::clearCall() {
    return inFlight_.exchange(0, std::memory_order_acq_rel) != 0;
}

void EncoderHangWatchdog::cancel() {
    std::shared_ptr<platform::TimerSource> timer;
    {
        std::lock_guard lock(timerMutex_);
        // Copied, not moved out, so a repeated or concurrent cancel reaches the same timer.
        timer = timer_;
    }
    // Outside the lock: cancelling may wait for a fire that is about to cancel too.
    if (timer) {
        timer->cancel();
    }
}

void EncoderHangWatchdog::tick() {
    const std::uint64_t word = inFlight_.load(std::memory_order_acquire);
    const WatchdogInstant now = clock_();
    bool expired = false;
    {
        std::lock_guard lock(judgeMutex_);
        expired = judge_.evaluate(word, limits_, now);
    }
    if (word == 0 || !expired) {
        return;
    }
    const auto operation = encoderOperationFromRaw(word % 8);
    if (!operation) {
        return;
    }
    // The call may have returned, or another begun, since the word was read.
    std::uint64_t expected = word;
    if (!inFlight_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        return;
    }
    // Set before the report, so hasFired() is already true when onHang_ runs.
    if (fired_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    cancel();
    const std::uint64_t deadline = word / 8;
    const std::uint64_t limit = limits_.limitFor(*operation);
    // Derived from the word, not from an extended deadline: a call begun at 10 s and claimed at 34
    // s after an extension reports 24 s.
    const std::uint64_t start = deadline > limit ? deadline - limit : 0;
    const std::uint64_t elapsed = positiveDifference(now.uptimeMicros, start);
    if (onHang_) {
        onHang_(EncoderHangReport{*operation, elapsed});
    }
}

} // namespace orvane
