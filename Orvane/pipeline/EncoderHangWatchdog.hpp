#pragma once

#include "Orvane/pipeline/EncoderHangLimits.hpp"
#include "Orvane/pipeline/EncoderOperation.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/runtime/SerialQueue.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace orvane {

// One reading of the two clocks the watchdog compares, in whole microseconds: the uptime clock
// (the media clock, which stops while the computer sleeps) and the continuous clock (which
// does not). Their difference grows by the time spent asleep.
struct WatchdogInstant {
    std::uint64_t uptimeMicros = 0;
    std::uint64_t continuousMicros = 0;

    bool operator==(const WatchdogInstant&) const = default;
};

using WatchdogClock = std::function<WatchdogInstant()>;

// The runtime's media and continuous clocks, read together.
WatchdogClock watchdogClock(const platform::Runtime& runtime);

// What the watchdog reports once: the call it claimed and how long it had been running.
struct EncoderHangReport {
    EncoderOperation operation = EncoderOperation::create;
    std::uint64_t elapsedMicros = 0;

    bool operator==(const EncoderHangReport&) const = default;
};

// Decides, tick by tick, whether the watched call has outlived its deadline. A call that was
// already running when the computer slept, or when the ticks stalled, for more than a second
// gets one full limit again from the first tick after the pause: the pause is not the
// encoder's fault. That extension is granted once per call. Not thread-safe; the watchdog
// keeps it under its lock.
class EncoderHangJudge {
public:
    // True when the call in `word` (0: none) is past its deadline at `now`. Records `now` as the
    // last tick in every case.
    bool evaluate(std::uint64_t word, const EncoderHangLimits& limits, WatchdogInstant now);

    const std::optional<WatchdogInstant>& lastTick() const noexcept { return lastTick_; }
    std::uint64_t rearmedToken() const noexcept { return rearmedToken_; }
    std::uint64_t rearmedDeadlineMicros() const noexcept { return rearmedDeadlineMicros_; }

    // Gaps up to this long between ticks, on either clock, are ordinary.
    static constexpr std::uint64_t pauseMicros = 1'000'000;

private:
    void observe(std::uint64_t word, std::uint64_t deadline, std::uint64_t limit,
                 WatchdogInstant now);

    std::optional<WatchdogInstant> lastTick_;
    std::uint64_t rearmedToken_ = 0;
    std::uint64_t rearmedDeadlineMicros_ = 0;
};

class EncoderHangWatchdog;

// The process's one queue for the watchdogs' timers ("com.orvane.mac.encode.watchdog",
// utility), made on first use. The encode controller keeps it for the run, beside the hang
// budget, and hands it to every generation.
//
// A generation may outlive its controller (a teardown still queued, a call stuck in the
// system), and its watchdog's clock reads the runtime: the controller stops every watchdog
// made here before it goes, so that none ticks once the runtime has ended.
class EncoderWatchdogQueue {
public:
    static constexpr std::string_view label = "com.orvane.mac.encode.watchdog";

    explicit EncoderWatchdogQueue(platform::Runtime& runtime)
        : runtime_(runtime) {}

    // Any thread.
    std::shared_ptr<platform::SerialQueue> queue();

    // A watchdog on this queue (EncoderHangWatchdog::make), kept in view for `stopAll`. After
    // `stopAll` the watchdog is made stopped. Any thread.
    std::shared_ptr<EncoderHangWatchdog>
    makeWatchdog(EncoderHangLimits limits, WatchdogClock clock,
                 std::function<void(EncoderHangReport)> onHang);
    // Stops the timer of every watchdog made here, and of any made afterwards; no tick starts
    // after this returns. Any thread.
    void stopAll();

private:
    platform::Runtime& runtime_;
    std::mutex mutex_;
    std::shared_ptr<platform::SerialQueue> queue_;
    std::vector<std::weak_ptr<EncoderHangWatchdog>> watchdogs_;
    bool stopped_ = false;
};

// Watches the calls of one encoder generation into its compression session. Before each call
// the encoder marks it (its kind and deadline go into one atomic word), and clears it when the
// call returns. A repeating timer on the watchdog queue looks at the word every `tick`; when a
// call has outlived its deadline, the watchdog claims it, stops its timer and calls `onHang`
// once, on the watchdog queue.
//
// Marking costs one atomic store and clearing one atomic exchange: no lock, no allocation.
// The tick claims a call with a compare-and-exchange, so for each marked call exactly one side
// wins: the call returned first, or the watchdog claimed it first.
class EncoderHangWatchdog : public std::enable_shared_from_this<EncoderHangWatchdog> {
    struct Passkey {};

public:
    using OnHang = std::function<void(EncoderHangReport)>;

    // Starts ticking at once: first fire one tick from now, then every tick, with a leeway of
    // 50 ms. The timer holds the watchdog weakly; releasing the watchdog cancels it.
    static std::shared_ptr<EncoderHangWatchdog> make(std::shared_ptr<platform::SerialQueue> queue,
                                                     EncoderHangLimits limits, WatchdogClock clock,
                                                     OnHang onHang);
    EncoderHangWatchdog(Passkey, EncoderHangLimits limits, WatchdogClock clock, OnHang onHang);
    ~EncoderHangWatchdog();
    EncoderHangWatchdog(const EncoderHangWatchdog&) = delete;
    EncoderHangWatchdog& operator=(const EncoderHangWatchdog&) = delete;

    static constexpr platform::Duration leeway = std::chrono::milliseconds(50);

    // Marks a call that starts now, read on the watchdog's own clock so that marks and ticks
    // compare like with like. Any thread.
    void markCall(EncoderOperation operation);
    // Marks a call that started at `startMicros` on the uptime clock of the watchdog's clock.
    void markCall(EncoderOperation operation, std::uint64_t startMicros);
    // Ends the watch of the current call. False when the watchdog had claimed it already (it
    // has been reported as hung), or when no call was marked. Any thread.
    bool clearCall();

    // Stops the timer; no tick starts after this returns. Any thread.
    void cancel();

    bool hasFired() const noexcept { return fired_.load(std::memory_order_acquire); }
    const EncoderHangLimits& limits() const noexcept { return limits_; }

    // The in-flight word of a call: its deadline on the uptime clock, in microseconds, times 8,
    // plus the operation. Never 0 for a real deadline.
    static std::uint64_t word(EncoderOperation operation, std::uint64_t deadlineMicros) noexcept;

private:
    void tick();

    const EncoderHangLimits limits_;
    const WatchdogClock clock_;
    const OnHang onHang_;
    std::atomic<std::uint64_t> inFlight_{0};
    std::atomic<bool> fired_{false};
    std::mutex judgeMutex_;
    EncoderHangJudge judge_;
    std::mutex timerMutex_;
    std::shared_ptr<platform::TimerSource> timer_;
};

} // namespace orvane
