/*
 * Stands in for screen capture by painting an artificial scene for a display at its refresh rate.
 * Each running stream has a task that sleeps one frame interval and then calls tick, which
 * compares the scene with the last one and posts a complete or idle sample to the outputs' queues.
 * Stream state belongs to the main thread; the queued jobs share only an atomic delivery flag and
 * the mutex-guarded counters. Outputs should be added before the start, and the system must
 * outlive any use of its streams beyond their release.
 */
#include "Platform/capture/SimulatedCaptureSystem.hpp"

#include "Platform/capture/SurfacePool.hpp"
#include "Platform/video/BgrxConversion.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace orvane::platform {

namespace {

constexpr std::int64_t nanosPerSecond = 1'000'000'000;

// A '420v' surface is painted in B,G,R,X and converted: cheap at the simulated sizes.
void paintInto(const SimulatedScene& scene, const PixelBuffer& surface) {
    if (!surface.isPlanar()) {
        paintSimulatedScene(scene, surface.mutableBaseAddress(), surface.bytesPerRow(),
                            surface.width(), surface.height());
        return;
    }
    // The scene is painted into a temporary buffer of the same size, because the painter writes
    // packed pixels and the surface has separate planes.
    const auto picture = PixelBuffer::allocate(surface.width(), surface.height());
    paintSimulatedScene(scene, picture.mutableBaseAddress(), picture.bytesPerRow(), picture.width(),
                        picture.height());
    convertBgrxToNv12(picture,
                      {surface.mutableBaseAddressOfPlane(0), surface.bytesPerRowOfPlane(0)},
                      {surface.mutableBaseAddressOfPlane(1), surface.bytesPerRowOfPlane(1)});
}
// How fast the scrolling region moves, in backing pixels per second.
constexpr std::int64_t scrollPixelsPerSecond = 240;

} // namespace

// Held through a shared_ptr so that a job still waiting on a sample queue can update the counters
// after the system is gone.
struct SimulatedCaptureSystem::Shared {
    std::mutex mutex;
    Counts counts;
};

// Keeps a plain reference to the system but is owned by whoever asked for it. The system's
// destructor therefore halts the streams still alive, so that no later tick reaches through that
// reference.
class SimulatedCaptureSystem::Stream final : public CaptureStream,
                                             public std::enable_shared_from_this<Stream> {
public:
    Stream(SimulatedCaptureSystem& system, ContentFilter filter, StreamConfiguration configuration,
           std::weak_ptr<CaptureStreamDelegate> delegate)
        : system_(system)
        , filter_(std::move(filter))
        , configuration_(configuration)
        , delegate_(std::move(delegate)) {}

    // Halting is enough here: the queued jobs hold copies of what they need and no pointer to the
    // stream.
    ~Stream() override { halt(); }

    void addStreamOutput(std::shared_ptr<CaptureStreamOutput> output, CaptureOutputType type,
                         std::shared_ptr<SerialQueue> sampleQueue) override {
        // A failure queued with failNext comes before the argument check and is used up by this
        // call.
        if (auto failure = system_.takeFailure(Step::addStreamOutput)) {
            throw *failure;
        }
        if (!output || !sampleQueue) {
            throw error(CaptureStreamError::failedToStart, "The stream output is missing.");
        }
        outputs_.push_back({std::move(output), type, std::move(sampleQueue)});
    }

    Completion<void> startCapture() override {
        Completion<void> done(system_.runtime_);
        if (auto failure = system_.takeFailure(Step::startCapture)) {
            done.fail(std::make_exception_ptr(*failure));
            return done;
        }
        // A second start succeeds without making another task or pool, so frames aren't delivered
        // twice.
        if (running_) {
            done.resolve();
            return done;
        }
        // Only the size is needed here, so the pointer is left out. Width and height are settled
        // now: a later mode change leaves the surfaces at this size until the next start.
        const auto scene = system_.sceneOf(filter_.display.displayID, false);
        if (!scene) {
            done.fail(std::make_exception_ptr(error(CaptureStreamError::noCaptureSource,
                                                    "The display has no picture to capture.")));
            return done;
        }
        const auto width = static_cast<std::int32_t>(
            configuration_.width > 0 ? configuration_.width : scene->displayWidth);
        const auto height = static_cast<std::int32_t>(
            configuration_.height > 0 ? configuration_.height : scene->displayHeight);
        // Any format but '420v' is painted as B,G,R,X, as the platform's own is.
        pool_ = std::make_shared<SurfacePool>(std::max(configuration_.queueDepth, 1), width, height,
                                              configuration_.pixelFormat == PixelBuffer::format420v
                                                  ? PixelBuffer::format420v
                                                  : PixelBuffer::formatBgrx);
        // With no last scene, the first unpaused tick counts as changed and delivers a full
        // picture.
        lastScene_.reset();
        running_ = true;
        // Each start makes a new flag. Jobs left over from an earlier run keep the old one, which
        // is false, so a restart can't bring them back to life.
        delivering_ = std::make_shared<std::atomic<bool>>(true);
        Runtime* runtime = &system_.runtime_;
        // The task holds the stream weakly and drops its lock before sleeping, so a waiting task
        // doesn't keep a released stream alive. The interval is read again on each round, which
        // lets a new refresh rate take effect at the next sleep.
        task_ = runtime->startTask(
            [runtime, weak = weak_from_this()](CancellationToken token) -> QCoro::Task<void> {
                while (true) {
                    Duration interval{};
                    if (auto self = weak.lock()) {
                        interval = self->frameInterval();
                    } else {
                        co_return;
                    }
                    co_await runtime->sleep(interval, Clock::media, token);
                    auto self = weak.lock();
                    if (!self || !self->tick()) {
                        co_return;
                    }
                }
            });
        done.resolve();
        return done;
    }

    Completion<void> stopCapture() override {
        Completion<void> done(system_.runtime_);
        // An injected failure returns before halt, so the stream goes on running.
        if (auto failure = system_.takeFailure(Step::stopCapture)) {
            done.fail(std::make_exception_ptr(*failure));
            return done;
        }
        // Read before halt clears it. A stream that wasn't running, or has no outputs, has nothing
        // to wait for.
        const bool wasRunning = running_;
        halt();
        if (!wasRunning || outputs_.empty()) {
            done.resolve();
            return done;
        }
        // Resolves once every sample queue has run what was queued before the stop.
        auto remaining = std::make_shared<std::atomic<std::size_t>>(outputs_.size());
        for (const auto& output : outputs_) {
            output.queue->async([done, remaining] {
                // fetch_sub returns the value before the subtraction, so with two outputs the jobs
                // see 2 and 1, and the one that sees 1 resolves. Outputs that share a queue still
                // post one job each, which keeps the count right.
                if (remaining->fetch_sub(1) == 1) {
                    done.resolve();
                }
            });
        }
        return done;
    }

    void setPaused(bool paused) override {
        if (paused_ && !paused) {
            // The first picture after resuming is delivered, changed or not.
            lastScene_.reset();
        }
        paused_ = paused;
    }

    bool isRunning() const { return running_; }
    // The system goes away: nothing of the stream may run any more.
    void end() { halt(); }

    // The system ends the stream: no more samples, and the delegate learns why off the main
    // thread.
    void stopBySystem(const CaptureStreamError& stopError) {
        // A stream already stopped tells its delegate nothing, so one run reports at most one
        // system stop.
        if (!running_) {
            return;
        }
        halt();
        // The job copies the error and the weak delegate, so it needs neither the stream nor a
        // living delegate.
        auto tell = [delegate = delegate_, stopError] {
            if (auto target = delegate.lock()) {
                target->didStopWithError(stopError);
            }
        };
        // Using the first output's queue puts the notice behind the samples already posted there;
        // those not yet begun are dropped by the cleared flag.
        if (!outputs_.empty()) {
            outputs_.front().queue->async(std::move(tell));
        } else {
            system_.runtime_.runInBackground<void>(QualityOfService::utility, std::move(tell));
        }
    }

private:
    struct Output {
        std::shared_ptr<CaptureStreamOutput> output;
        CaptureOutputType type;
        std::shared_ptr<SerialQueue> queue;
    };

    // May be called repeatedly and before the first start, when delivering_ is still null.
    // Clearing running_ stops further ticks, while clearing the flag stops jobs already queued;
    // cancelling the task alone would not reach those.
    void halt() {
        running_ = false;
        if (delivering_) {
            delivering_->store(false);
        }
        task_.cancel();
    }

    // Takes the longer of the display's refresh interval and the configured minimum, so the
    // minimum can only slow a stream. At 60 Hz the interval is 16,666,666 ns; a minimum of 1/30 s
    // gives 33,333,333 ns, which wins. A display without a positive refresh rate counts as 60 Hz.
    Duration frameInterval() const {
        double refresh = 60;
        if (auto mode = system_.displays_.currentMode(filter_.display.displayID);
            mode && mode->refreshRate > 0) {
            refresh = mode->refreshRate;
        }
        auto interval = Duration(static_cast<std::int64_t>(nanosPerSecond / refresh));
        const auto& minimum = configuration_.minimumFrameInterval;
        if (minimum.timescale > 0 && minimum.value > 0) {
            interval =
                std::max(interval, Duration(minimum.value * nanosPerSecond / minimum.timescale));
        }
        return interval;
    }

    // One frame interval, on the main queue. False once the stream has ended.
    bool tick() {
        if (!running_) {
            return false;
        }
        // Returning true keeps the task alive, so resuming needs no new start.
        if (paused_) {
            return true;
        }
        const auto scene = system_.sceneOf(filter_.display.displayID, configuration_.showsCursor);
        if (!scene) {
            stopBySystem(
                error(CaptureStreamError::noCaptureSource, "The display is no longer available."));
            return false;
        }
        const std::int64_t now = system_.runtime_.now(Clock::media).count();
        CaptureSample sample;
        // One time serves as presentation and display time. The timescale of 1,000,000,000 fits a
        // signed 32-bit integer, whose maximum is 2,147,483,647.
        sample.presentationTime = {now, static_cast<std::int32_t>(nanosPerSecond)};
        std::optional<SimulatedScene> toPaint;
        // An empty lastScene_ never equals a scene, so resetting it forces a picture. While
        // setStill(true) holds, the time-driven fields stop changing, which lets this comparison
        // find an unchanged scene.
        if (lastScene_ == scene) {
            sample.attachments = std::vector<CaptureAttachment>{
                {{frameStatusKey, static_cast<std::int64_t>(FrameStatus::idle)},
                 {displayTimeKey, now}}};
        } else {
            auto surface = pool_->acquire();
            // When the pool has no surface to give, the frame is skipped and lastScene_ stays as
            // it was. Recording the scene here would make an unchanged next tick report idle for a
            // picture that was never delivered.
            if (!surface) {
                std::lock_guard lock(system_.shared_->mutex);
                ++system_.shared_->counts.skippedNoSurface;
                return true;
            }
            sample.imageBuffer = std::move(surface);
            sample.attachments = std::vector<CaptureAttachment>{
                {{frameStatusKey, static_cast<std::int64_t>(FrameStatus::complete)},
                 {displayTimeKey, now}}};
            lastScene_ = scene;
            toPaint = scene;
        }
        // Audio outputs get no samples, though stopCapture waits for their queues too. The list is
        // copied because the job runs off the main thread, where outputs_ must not be read.
        std::vector<Output> screens;
        for (const auto& output : outputs_) {
            if (output.type == CaptureOutputType::screen) {
                screens.push_back(output);
            }
        }
        if (screens.empty()) {
            return true;
        }
        // The queue is copied out before screens is moved into the job.
        const auto first = screens.front().queue;
        first->async([delivering = delivering_, shared = system_.shared_,
                      screens = std::move(screens), sample = std::move(sample), toPaint] {
            // The stream may have been halted between posting and running this job.
            if (!delivering->load()) {
                return;
            }
            // Painting happens here, off the main thread, and before an output sees the sample.
            // Idle samples have no scene to paint.
            if (toPaint && sample.imageBuffer) {
                paintInto(*toPaint, *sample.imageBuffer);
            }
            {
                std::lock_guard lock(shared->mutex);
                // Counts once per sample, however many outputs receive it; jobs dropped by the
                // flag aren't counted.
                ++(toPaint ? shared->counts.complete : shared->counts.idle);
            }
            for (std::size_t i = 0; i < screens.size(); ++i) {
                if (i == 0) {
                    screens[i].output->didOutputSample(sample, CaptureOutputType::screen);
                    continue;
                }
                // The first output is called directly, since this job is already on its queue. The
                // others get the painted sample on their own queues and check the flag again,
                // because a stop may come in between.
                screens[i].queue->async([delivering, output = screens[i].output, sample] {
                    if (delivering->load()) {
                        output->didOutputSample(sample, CaptureOutputType::screen);
                    }
                });
            }
        });
        return true;
    }

    SimulatedCaptureSystem& system_;
    ContentFilter filter_;
    StreamConfiguration configuration_;
    std::weak_ptr<CaptureStreamDelegate> delegate_;
    std::vector<Output> outputs_;
    bool running_ = false;
    bool paused_ = false;
    std::shared_ptr<std::atomic<bool>> delivering_;
    TaskHandle task_;
    std::shared_ptr<SurfacePool> pool_;
    std::optional<SimulatedScene> lastScene_;
};

SimulatedCaptureSystem::SimulatedCaptureSystem(Runtime& runtime, DisplayServices& displays)
    : runtime_(runtime)
    , displays_(displays)
    , shared_(std::make_shared<Shared>()) {}

// Streams can outlive the system through their shared_ptr; ending them here stops their ticks.
SimulatedCaptureSystem::~SimulatedCaptureSystem() {
    for (const auto& weak : streams_) {
        if (auto stream = weak.lock()) {
            stream->end();
        }
    }
}

CaptureStreamError SimulatedCaptureSystem::error(std::int64_t code, std::string description) {
    return CaptureStreamError(CaptureStreamError::captureDomain, code, std::move(description));
}

// Failures queue up per step, first in, first out: two added for startCapture fail the next two
// starts, and the third goes ahead.
void SimulatedCaptureSystem::failNext(Step step, CaptureStreamError failure) {
    failures_[step].push_back(std::move(failure));
}

std::optional<CaptureStreamError> SimulatedCaptureSystem::takeFailure(Step step) {
    auto found = failures_.find(step);
    if (found == failures_.end() || found->second.empty()) {
        return std::nullopt;
    }
    auto failure = found->second.front();
    found->second.pop_front();
    return failure;
}

Completion<ShareableContent> SimulatedCaptureSystem::currentShareableContent() {
    Completion<ShareableContent> content(runtime_);
    if (auto failure = takeFailure(Step::shareableContent)) {
        content.fail(std::make_exception_ptr(*failure));
        return content;
    }
    std::uint32_t count = 0;
    ShareableContent result;
    // The first call asks only for the number of displays, the second fills the list. The list is
    // then cut to the second count, which may be smaller. If either call fails, the result is an
    // empty list, not an error.
    if (displays_.activeDisplayList(0, nullptr, &count) == DisplayError::success && count > 0) {
        std::vector<DisplayID> ids(count);
        if (displays_.activeDisplayList(count, ids.data(), &count) == DisplayError::success) {
            ids.resize(count);
            for (const auto id : ids) {
                if (hidden_.contains(id)) {
                    continue;
                }
                const auto bounds = displays_.bounds(id);
                result.displays.push_back({id, static_cast<std::int64_t>(bounds.width),
                                           static_cast<std::int64_t>(bounds.height)});
            }
        }
    }
    content.resolve(std::move(result));
    return content;
}

std::shared_ptr<CaptureStream>
SimulatedCaptureSystem::makeStream(ContentFilter filter, StreamConfiguration configuration,
                                   std::weak_ptr<CaptureStreamDelegate> delegate) {
    lastConfiguration_ = configuration;
    auto stream =
        std::make_shared<Stream>(*this, std::move(filter), configuration, std::move(delegate));
    // Only weak pointers are kept, so the caller decides how long a stream lives. Dropping expired
    // ones here keeps the list from growing with each stream made.
    std::erase_if(streams_, [](const auto& weak) { return weak.expired(); });
    streams_.push_back(stream);
    return stream;
}

void SimulatedCaptureSystem::stopRunningStreams(const CaptureStreamError& stopError) {
    for (const auto& weak : streams_) {
        if (auto stream = weak.lock()) {
            stream->stopBySystem(stopError);
        }
    }
}

void SimulatedCaptureSystem::setStill(bool still) {
    // A repeated true keeps the first frozen time. Releasing it makes the scene jump to the
    // current time.
    if (still && !stillAt_) {
        stillAt_ = runtime_.now(Clock::media);
    } else if (!still) {
        stillAt_.reset();
    }
}

std::size_t SimulatedCaptureSystem::runningStreamCount() const {
    return static_cast<std::size_t>(
        std::count_if(streams_.begin(), streams_.end(), [](const auto& weak) {
            auto stream = weak.lock();
            return stream && stream->isRunning();
        }));
}

SimulatedCaptureSystem::Counts SimulatedCaptureSystem::counts() const {
    // Sample queues update the counters while this runs, so the copy is made under the lock.
    std::lock_guard lock(shared_->mutex);
    return shared_->counts;
}

std::optional<SimulatedScene> SimulatedCaptureSystem::sceneOf(DisplayID display,
                                                              bool withPointer) const {
    const auto mode = displays_.currentMode(display);
    if (!mode || mode->pixelWidth <= 0 || mode->pixelHeight <= 0) {
        return std::nullopt;
    }
    SimulatedScene scene;
    scene.displayID = display;
    scene.displayWidth = mode->pixelWidth;
    scene.displayHeight = mode->pixelHeight;
    const std::int64_t time = (stillAt_ ? *stillAt_ : runtime_.now(Clock::media)).count();
    scene.clockTenths = time / (nanosPerSecond / 10);
    // At 2.5 seconds clockTenths is 25 and scrollOffset is 600. Dividing by the nanoseconds per
    // pixel, 4,166,666, avoids multiplying a large clock value by 240, which could overflow.
    scene.scrollOffset = time / (nanosPerSecond / scrollPixelsPerSecond);
    if (withPointer) {
        const auto pointer = displays_.pointerLocation();
        const auto bounds = displays_.bounds(display);
        // The right and bottom edges are excluded, so a pointer on the border between two displays
        // belongs to one of them. Outside the bounds the pointer fields keep their defaults.
        if (pointer && bounds.width > 0 && bounds.height > 0 && pointer->x >= bounds.x &&
            pointer->x < bounds.x + bounds.width && pointer->y >= bounds.y &&
            pointer->y < bounds.y + bounds.height) {
            // Converts points to backing pixels: with bounds starting at 100, 1000 points wide and
            // 2000 pixels wide, a pointer at 350 lands on pixel 500.
            scene.pointerX = static_cast<std::int64_t>(
                (pointer->x - bounds.x) * static_cast<double>(mode->pixelWidth) / bounds.width);
            scene.pointerY = static_cast<std::int64_t>(
                (pointer->y - bounds.y) * static_cast<double>(mode->pixelHeight) / bounds.height);
        }
    }
    return scene;
}

} // namespace orvane::platform
