/*
 * Runs work in simulated time on the thread that made the runtime: main-queue jobs, serial-queue
 * jobs, timer fires, wakes and background work become entries of one schedule, each with a context
 * saying where it counts as running. Nothing runs until advanceTo(), which takes the earliest
 * entry, moves the media clock to its due time, runs it and repeats up to the target. The other
 * clocks are offsets from the media clock. Queues and timers share a liveness flag with the
 * runtime, so that async() and cancel() leave it alone once it has gone.
 */
#include "Platform/runtime/VirtualRuntime.hpp"

#include <cstdio>
#include <stdexcept>

namespace orvane::platform {

namespace {

// The context of the entry running on this thread, if any.
thread_local const void* runningContext = nullptr;
thread_local bool runningVirtualEntry = false;

// Identity of background work.
const char backgroundContext = 0;

// A runaway guard: no test needs this many entries in one call.
constexpr std::size_t maxEntriesPerCall = 10'000'000;

std::size_t indexOf(Clock clock) {
    return static_cast<std::size_t>(clock);
}

} // namespace

// Keeps one entry in the schedule at a time; each fire of a repeating timer adds the next. The
// entry holds only a weak pointer, so dropping the last handle ends the timer.
class VirtualTimer final : public TimerSource, public std::enable_shared_from_this<VirtualTimer> {
public:
    VirtualTimer(VirtualRuntime& runtime, const void* queue, std::optional<Duration> interval,
                 std::function<void()> handler)
        : runtime_(runtime)
        , liveness_(runtime.liveness_)
        , queue_(queue)
        , interval_(interval)
        , handler_(std::move(handler)) {}
    ~VirtualTimer() override { cancel(); }

    void schedule(ClockTime due) {
        std::weak_ptr<VirtualTimer> weak = shared_from_this();
        auto id = runtime_.add(Clock::media, due, queue_, [weak, due] {
            if (auto timer = weak.lock()) {
                timer->fire(due);
            }
        });
        // mutex_ is not held across add(). A cancel() from another thread in that gap finds no id
        // to remove, but the entry then sees cancelled_ in fire() and does nothing.
        std::lock_guard lock(mutex_);
        entry_ = id;
    }

    void cancel() override {
        WakeId entry = 0;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) {
                return;
            }
            cancelled_ = true;
            entry = entry_;
            entry_ = 0;
        }
        if (entry != 0) {
            std::lock_guard alive(liveness_->mutex);
            if (liveness_->alive) {
                runtime_.remove(entry);
            }
        }
    }

    bool isCancelled() const override {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    using WakeId = std::uint64_t;

    void fire(ClockTime due) {
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) {
                return;
            }
            entry_ = 0;
        }
        auto self = shared_from_this(); // a handler may drop the last handle
        // mutex_ is free here because the handler may call cancel(), which takes it; such a cancel
        // also stops the rescheduling below.
        runtime_.runGuarded(handler_);
        if (interval_ && interval_->count() > 0 && !isCancelled()) {
            // Counts from the due time. A timer made at 0 with a first fire at 10 ms and an
            // interval of 5 ms fires at 10, 15 and 20 ms within one advance of 20 ms.
            schedule(due + *interval_);
        }
    }

    VirtualRuntime& runtime_;
    std::shared_ptr<VirtualRuntime::Liveness> liveness_;
    const void* queue_;
    std::optional<Duration> interval_;
    std::function<void()> handler_;
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    WakeId entry_ = 0;
};

// Has no worker: its order comes from the schedule, where jobs added at the same virtual time run
// by sequence number. The address held by identity_ is the context that marks its entries.
class VirtualSerialQueue final : public SerialQueue,
                                 public std::enable_shared_from_this<VirtualSerialQueue> {
public:
    VirtualSerialQueue(VirtualRuntime& runtime, std::string label, QualityOfService qos)
        : runtime_(runtime)
        , liveness_(runtime.liveness_)
        , label_(std::move(label))
        , qos_(qos)
        , identity_(std::make_shared<char>(0)) {}

    const std::string& label() const override { return label_; }
    QualityOfService qualityOfService() const override { return qos_; }

    void async(std::function<void()> job) override {
        // The identity outlives the handle so that jobs added before it went still run as
        // this queue. Once the runtime has gone the job is dropped (outside the lock).
        std::lock_guard alive(liveness_->mutex);
        if (liveness_->alive) {
            runtime_.addNow(identity_.get(),
                            [identity = identity_, job = std::move(job)] { job(); });
        }
    }

    bool isCurrent() const override { return runtime_.isCurrentContext(identity_.get()); }

    std::shared_ptr<TimerSource> makeTimer(TimerSchedule schedule,
                                           std::function<void()> handler) override {
        auto timer = std::make_shared<VirtualTimer>(runtime_, identity_.get(), schedule.interval,
                                                    std::move(handler));
        timer->schedule(runtime_.now(Clock::media) + schedule.firstFire);
        return timer;
    }

private:
    VirtualRuntime& runtime_;
    std::shared_ptr<VirtualRuntime::Liveness> liveness_;
    std::string label_;
    QualityOfService qos_;
    std::shared_ptr<char> identity_;
};

VirtualRuntime::VirtualRuntime()
    : VirtualRuntime(StartTimes{}) {}

// The constructing thread becomes the main thread. Started with media at 100 s and continuous at
// 130 s, the continuous offset is 30 s, and moving media_ moves every clock.
VirtualRuntime::VirtualRuntime(StartTimes start)
    : owner_(std::this_thread::get_id())
    , media_(start.media)
    , continuousOffset_(start.continuous - start.media)
    , wallOffset_(start.wall - start.media) {
    setFailureHandler([this](const std::string& what) {
        std::fprintf(stderr, "[com.orvane.mac:Runtime] %s\n", what.c_str());
        std::lock_guard lock(scheduleMutex_);
        failures_.push_back(what);
    });
}

VirtualRuntime::~VirtualRuntime() {
    beginShutdown();
    try {
        // Lets the cancelled tasks run to their end while their posts still arrive, hence before
        // endLink(). Entries due later stay and are destroyed unrun below. The call may throw,
        // which must not leave a destructor.
        runUntilIdle();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[com.orvane.mac:Runtime] shutdown: %s\n", error.what());
    }
    endLink();
    std::array<std::map<Key, Entry>, 3> rest;
    {
        std::lock_guard lock(scheduleMutex_);
        rest.swap(schedule_);
        index_.clear();
    }
    rest = {}; // jobs are destroyed outside the lock: their captures may call back
    std::lock_guard alive(liveness_->mutex);
    liveness_->alive = false;
}

void VirtualRuntime::advance(Duration duration) {
    ClockTime target;
    {
        std::lock_guard lock(scheduleMutex_);
        // A negative duration counts as zero and still runs what is due now.
        target = media_ + (duration.count() > 0 ? duration : Duration{});
    }
    advanceTo(target);
}

void VirtualRuntime::runUntilIdle() {
    advance(Duration{});
}

void VirtualRuntime::systemSleep(Duration duration) {
    {
        std::lock_guard lock(scheduleMutex_);
        if (duration.count() > 0) {
            // Media time stands still, so only continuous and wall entries come nearer: a
            // continuous wake 60 s away is due after a system sleep of 60 s, while a media wake is
            // still 60 s away.
            continuousOffset_ += duration;
            wallOffset_ += duration;
        }
    }
    runUntilIdle();
}

void VirtualRuntime::advanceTo(ClockTime mediaTarget) {
    if (running_ || std::this_thread::get_id() != owner_) {
        throw std::logic_error(
            "VirtualRuntime::advance must be called from the test's thread, outside its entries");
    }
    running_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{running_};

    for (std::size_t count = 0;; ++count) {
        if (count == maxEntriesPerCall) {
            throw std::logic_error("VirtualRuntime: too many entries in one advance; does a job "
                                   "re-add itself for now, forever?");
        }
        Entry entry;
        {
            std::lock_guard lock(scheduleMutex_);
            std::optional<std::pair<ClockTime, std::uint64_t>> best;
            std::size_t bestClock = 0;
            // Comparing the heads of the maps is enough: an offset shifts a whole map alike, so
            // its order holds. A continuous entry due at 45 s with an offset of 30 s is due at
            // media time 15 s. Equal times go to the lower sequence number, the one added first.
            for (std::size_t c = 0; c < schedule_.size(); ++c) {
                if (schedule_[c].empty()) {
                    continue;
                }
                const auto& key = schedule_[c].begin()->first;
                std::pair candidate{key.first - offsetOf(static_cast<Clock>(c)), key.second};
                if (!best || candidate < *best) {
                    best = candidate;
                    bestClock = c;
                }
            }
            if (!best || best->first > mediaTarget) {
                if (mediaTarget > media_) {
                    media_ = mediaTarget;
                }
                return;
            }
            // An entry already overdue runs at the present time; the clock never goes back.
            if (best->first > media_) {
                media_ = best->first;
            }
            // Taken out of both the schedule and the index before it runs, so cancelling it from
            // its own job finds nothing.
            auto node = schedule_[bestClock].extract(schedule_[bestClock].begin());
            entry = std::move(node.mapped());
            index_.erase(entry.id);
        }
        auto previousContext = runningContext;
        auto previousRunning = runningVirtualEntry;
        runningContext = entry.context;
        runningVirtualEntry = true;
        runGuarded(entry.job);
        // The captures are destroyed outside the lock and still in the entry's context, as their
        // destructors may post or ask where they run.
        entry.job = nullptr;
        runningContext = previousContext;
        runningVirtualEntry = previousRunning;
    }
}

// Takes no lock itself, so the caller must hold scheduleMutex_.
Duration VirtualRuntime::offsetOf(Clock clock) const {
    switch (clock) {
    case Clock::media:
        return Duration{};
    case Clock::continuous:
        return continuousOffset_;
    case Clock::wall:
        return wallOffset_;
    }
    return Duration{};
}

std::size_t VirtualRuntime::pendingCount() const {
    std::lock_guard lock(scheduleMutex_);
    return index_.size();
}

std::optional<Duration> VirtualRuntime::timeToNextEntry() const {
    std::lock_guard lock(scheduleMutex_);
    std::optional<ClockTime> earliest;
    for (std::size_t c = 0; c < schedule_.size(); ++c) {
        if (schedule_[c].empty()) {
            continue;
        }
        auto due = schedule_[c].begin()->first.first - offsetOf(static_cast<Clock>(c));
        if (!earliest || due < *earliest) {
            earliest = due;
        }
    }
    if (!earliest) {
        return std::nullopt;
    }
    // Measured in media time whatever the entry's clock, so advancing by this much reaches it;
    // zero when it is already due.
    return *earliest > media_ ? *earliest - media_ : Duration{};
}

std::vector<std::string> VirtualRuntime::failures() const {
    std::lock_guard lock(scheduleMutex_);
    return failures_;
}

Runtime::WakeId VirtualRuntime::add(Clock clock, ClockTime due, Context context, Job job) {
    std::lock_guard lock(scheduleMutex_);
    Key key{due, nextSequence_++};
    WakeId id = nextId_++;
    schedule_[indexOf(clock)].emplace(key, Entry{std::move(job), context, id});
    index_.emplace(id, std::pair{clock, key});
    return id;
}

Runtime::WakeId VirtualRuntime::addNow(Context context, Job job) {
    ClockTime now;
    {
        std::lock_guard lock(scheduleMutex_);
        now = media_;
    }
    return add(Clock::media, now, context, std::move(job));
}

void VirtualRuntime::remove(WakeId id) {
    // Declared before the lock so that the job's captures are destroyed after it is released. An
    // id that has run or been removed changes nothing.
    Job doomed;
    {
        std::lock_guard lock(scheduleMutex_);
        auto found = index_.find(id);
        if (found == index_.end()) {
            return;
        }
        auto [clock, key] = found->second;
        auto& entries = schedule_[indexOf(clock)];
        auto entry = entries.find(key);
        if (entry != entries.end()) {
            doomed = std::move(entry->second.job);
            entries.erase(entry);
        }
        index_.erase(found);
    }
}

void VirtualRuntime::post(Job job) {
    addNow(nullptr, std::move(job));
}

bool VirtualRuntime::isCurrentContext(Context context) const {
    return runningVirtualEntry && runningContext == context && std::this_thread::get_id() == owner_;
}

// True outside the entries too, since code there has a null context just as a main-queue entry
// does.
bool VirtualRuntime::isMainThread() const {
    return std::this_thread::get_id() == owner_ && runningContext == nullptr;
}

ClockTime VirtualRuntime::now(Clock clock) const {
    std::lock_guard lock(scheduleMutex_);
    return media_ + offsetOf(clock);
}

std::shared_ptr<SerialQueue> VirtualRuntime::makeSerialQueue(std::string label,
                                                             QualityOfService qos) {
    return std::make_shared<VirtualSerialQueue>(*this, std::move(label), qos);
}

Runtime::WakeId VirtualRuntime::scheduleWake(Clock clock, ClockTime deadline, Job job) {
    return add(clock, deadline, nullptr, std::move(job));
}

void VirtualRuntime::cancelWake(WakeId id) {
    remove(id);
}

// No thread is used: the job runs in a later step of advanceTo() on the test's thread, under a
// context that is neither null nor a queue's, so isMainThread() and isCurrent() are false in it.
void VirtualRuntime::runOffMain(QualityOfService, Job job) {
    addNow(&backgroundContext, std::move(job));
}

} // namespace orvane::platform
