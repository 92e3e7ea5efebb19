#pragma once

#include "Orvane/display/DisplayConfiguring.hpp"
#include "Orvane/display/DisplayOperation.hpp"
#include "Orvane/shared/InputPausing.hpp"
#include "Orvane/shared/TimingRecording.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/Log.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace orvane {

// Carries out display operations for a connected tablet and calls one done only when reading
// the display back shows it; puts the previous state back when it cannot be confirmed. Tablet
// input is paused while the display changes. Logs under "DisplayOperation". Main thread only;
// callers run one operation at a time.
class DisplayOperationRunner {
public:
    using IsCurrent = std::function<bool(AdmissionTicket)>;
    // Waits for a duration; fails (CancellationError) when its task is cancelled.
    using Sleep = std::function<QCoro::Task<void>(platform::Duration)>;
    using Now = std::function<platform::ClockTime()>;

    static constexpr std::chrono::seconds readBackLimit{2};
    static constexpr std::chrono::milliseconds readBackInterval{50};

    // `timing` may be null.
    DisplayOperationRunner(std::weak_ptr<DisplayOperationWatching> watcher,
                           DisplayConfiguring& configurator, InputPausing& input,
                           IsCurrent isCurrent, Sleep sleep, Now now, TimingRecording* timing);

    QCoro::Task<DisplayOperationOutcome> run(DisplayOperation operation);
    // True when the display is (again) in the previous state.
    QCoro::Task<bool> restorePrevious(PreviousDisplay previous, std::uint32_t displayID);

private:
    using Match = std::function<bool(const DisplayState&)>;
    // Set when a sleep of the call under way (a run, or a restore of its own) failed: its wait
    // was cancelled, by a stop or the quit. The rest of that call, a run's restore included,
    // reads the display once and waits no more; the next call waits again.
    struct Waits {
        bool cancelled = false;
    };
    // `match` is the caller's named local, awaited at once: no copy of it is made in the
    // awaiting statement (g++ 12 can destroy such a temporary twice).
    QCoro::Task<std::optional<DisplayState>> readBack(std::uint32_t displayID, const Match& match,
                                                      const MoveAllowance* allowance, Waits& waits);
    QCoro::Task<DisplayOperationOutcome> perform(const DisplayOperation& operation, Waits& waits);
    QCoro::Task<DisplayOperationOutcome> fail(const DisplayOperation& operation,
                                              DisplayOperationFailure failure, Waits& waits);
    QCoro::Task<bool> restore(PreviousDisplay previous, std::uint32_t displayID, Waits& waits);
    bool stale(const DisplayOperation& operation) const;
    void record(TimingEvent event, std::optional<DisplayChange> change);

    std::weak_ptr<DisplayOperationWatching> watcher_;
    DisplayConfiguring& configurator_;
    InputPausing& input_;
    IsCurrent isCurrent_;
    Sleep sleep_;
    Now now_;
    TimingRecording* timing_;
    bool running_ = false;
    platform::Logger log_{"DisplayOperation"};
};

} // namespace orvane
