/*
 * Captures a rectangle of an X server's root window and delivers it as samples. Starting a stream
 * opens a connection of its own and hands it to a CaptureWorker, whose thread waits for damage,
 * cursor and wake events, grabs a frame into a pooled surface and queues it to each output. The
 * stream controls the worker through the rectangle, the pause flag and an eventfd that interrupts
 * the wait. A shared delivering flag ties the two together: whoever clears it ends the samples,
 * and it decides which side reports an unrequested stop.
 */
#include "Platform/capture/X11CaptureSystem.hpp"

#include "Platform/capture/SurfacePool.hpp"
#include "Platform/capture/X11ScreenGrabber.hpp"
#include "Platform/displays/X11Connection.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <xcb/damage.h>
#include <xcb/xfixes.h>

namespace orvane::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::int64_t nanosPerSecond = 1'000'000'000;

CaptureStreamError captureError(std::int64_t code, std::string description) {
    return CaptureStreamError(CaptureStreamError::captureDomain, code, std::move(description));
}

struct Delivery {
    std::shared_ptr<CaptureStreamOutput> output;
    std::shared_ptr<SerialQueue> queue;
};

// Edges are half open, so rectangles that merely touch do not intersect: one spanning 0 to 100
// misses another that starts at 100.
bool intersects(const GrabRect& a, std::int32_t x, std::int32_t y, std::int32_t width,
                std::int32_t height) {
    return x < a.x + a.width && a.x < x + width && y < a.y + a.height && a.y < y + height;
}

// The cursor's picture: premultiplied A,R,G,B words.
struct CursorImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    // The hot spot: the pixel of the picture that sits at the pointer's position, counted from the
    // top left.
    std::int32_t xhot = 0;
    std::int32_t yhot = 0;
    std::vector<std::uint32_t> pixels;
};

// Draws the cursor with its top left at (left, top) of the picture, into the rows of it that
// `band` holds.
void drawCursor(const CursorImage& cursor, std::int32_t left, std::int32_t top,
                const BgrxBand& band) {
    for (std::int32_t row = 0; row < cursor.height; ++row) {
        // A cursor may straddle bands, and each call draws just the rows its band holds. With top
        // 98 and a band starting at row 100, cursor rows 0 and 1 are skipped and row 2 lands on
        // the band's row 0.
        const std::int32_t y = top + row - band.firstRow;
        if (y < 0 || y >= band.rows) {
            continue;
        }
        auto* line = band.pixels + static_cast<std::ptrdiff_t>(y) * band.bytesPerRow;
        for (std::int32_t column = 0; column < cursor.width; ++column) {
            const std::int32_t x = left + column;
            if (x < 0 || x >= band.width) {
                continue;
            }
            const std::uint32_t pixel =
                cursor.pixels[static_cast<std::size_t>(row * cursor.width + column)];
            const std::uint32_t alpha = pixel >> 24;
            if (alpha == 0) {
                continue;
            }
            auto* target = line + x * 4;
            const std::uint32_t keep = 255 - alpha;
            // Blends blue, green and red, which lie in the low three bytes in that order, and
            // leaves the fourth byte alone. The source is already multiplied by alpha, so only the
            // target is scaled: alpha 128, source 128 over 200 gives 128 + (200 * 127 + 127) / 255
            // = 228. The minimum guards against colours larger than their alpha.
            for (int channel = 0; channel < 3; ++channel) {
                const std::uint32_t source = (pixel >> (8 * channel)) & 0xFF;
                target[channel] = static_cast<std::uint8_t>(
                    std::min<std::uint32_t>(255, source + (target[channel] * keep + 127) / 255));
            }
        }
    }
}

// One running stream's capture loop, on its own thread and X connection.
class CaptureWorker {
public:
    // What a run needs, fixed when it starts. Later changes of the rectangle and the pause state
    // go through setRect and setPaused, not through these fields.
    struct Setup {
        GrabRect rect;
        std::int32_t width = 0;
        std::int32_t height = 0;
        std::uint32_t pixelFormat = PixelBuffer::formatBgrx;
        int surfaces = 3;
        bool showsCursor = true;
        SteadyClock::duration minimumInterval{};
        std::vector<Delivery> outputs;
        std::weak_ptr<CaptureStreamDelegate> delegate;
        // Shared with the stream and with samples already queued, so clearing it silences those
        // too.
        std::shared_ptr<std::atomic<bool>> delivering;
        // Its media clock stamps the frames.
        Runtime* runtime = nullptr;
        bool paused = false;
    };

    CaptureWorker(std::unique_ptr<X11Connection> connection, Setup setup)
        : connection_(std::move(connection))
        , setup_(std::move(setup))
        , rect_(setup_.rect)
        , paused_(setup_.paused)
        , wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // Started in the body, when all members the loop reads are initialised.
        thread_ = std::thread([this] { run(); });
    }

    // Stops the loop and waits for its current pass to end, so it must not run on the worker's own
    // thread, which cannot join itself. The flag is set before the wake so that the woken loop
    // sees it, and the eventfd is closed only after the join because the loop still polls it.
    ~CaptureWorker() {
        stopping_.store(true);
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(wake_);
    }

    // Moves the captured rectangle without restarting. The wake matters because an idle loop may
    // be waiting without a timeout; it then finds the rectangle changed and takes a new picture.
    void setRect(GrabRect rect) {
        {
            std::lock_guard lock(mutex_);
            rect_ = rect;
        }
        wake();
    }

    void setPaused(bool paused) {
        paused_.store(paused);
        wake();
    }

private:
    // An eventfd adds up what is written, so several wakes before the loop gets to read merge into
    // one.
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    }

    // Copied under the lock, so the loop cannot see a rectangle half old and half new.
    GrabRect currentRect() {
        std::lock_guard lock(mutex_);
        return rect_;
    }

    // The thread's body. Each pass waits, drains events, decides whether the picture is dirty and,
    // if it is and a frame is due, delivers one. It ends when stopping_ is set, or after
    // systemStop when the server cannot serve it any longer.
    void run() {
        auto* c = connection_->get();
        const auto damageBase = connection_->extensionEventBase(&xcb_damage_id);
        const auto fixesBase = connection_->extensionEventBase(&xcb_xfixes_id);
        // Both extensions expect a client to negotiate the version before it makes other requests.
        XcbReply<xcb_damage_query_version_reply_t> damageVersion(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        XcbReply<xcb_xfixes_query_version_reply_t> fixesVersion(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        if (!damageBase || !fixesBase || !damageVersion || !fixesVersion) {
            systemStop("The X server offers no damage reports.");
            return;
        }
        const xcb_damage_damage_t damage = xcb_generate_id(c);
        // At this level the server sends one event when the damage stops being empty and then
        // stays quiet until it is subtracted. Each report must therefore be followed by a
        // subtraction, or no further change would be noticed.
        xcb_damage_create(c, damage, connection_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        // A scratch region on the server, reused by changedInside to receive the damage.
        const xcb_xfixes_region_t region = xcb_generate_id(c);
        xcb_xfixes_create_region(c, region, 0, nullptr);
        if (setup_.showsCursor) {
            xcb_xfixes_select_cursor_input(c, connection_->root(),
                                           XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        }
        // Requests wait in xcb's buffer until flushed, and poll does not flush them.
        xcb_flush(c);
        X11ScreenGrabber grabber(*connection_);
        // Surfaces the server writes into directly, in its row layout; the grabber goes before
        // the pool, which may live on in frames still held.
        if (setup_.pixelFormat == PixelBuffer::format420v) {
            // Converted from bands the server writes into segments of the grabber's own.
            pool_ = std::make_shared<SurfacePool>(std::max(setup_.surfaces, 1), setup_.width,
                                                  setup_.height, PixelBuffer::format420v);
        } else if (grabber.usesSharedMemory()) {
            // The allocator refers to the local grabber, which works because the pool calls it
            // during construction and does not keep it.
            pool_ = std::make_shared<SurfacePool>(
                std::max(setup_.surfaces, 1), setup_.width, setup_.height, setup_.width * 4,
                [&grabber](std::size_t bytes) { return grabber.makeSurface(bytes); });
        } else {
            pool_ = std::make_shared<SurfacePool>(std::max(setup_.surfaces, 1), setup_.width,
                                                  setup_.height);
        }

        // The first frame shows the screen as it is when capture starts.
        bool dirty = true;
        bool wasPaused = false;
        bool cursorStale = true;
        // Absent until a frame was tried, so the first one is not held back by the interval.
        std::optional<SteadyClock::time_point> lastFrame;
        GrabRect lastRect = currentRect();
        // At least 1 ms, as a timeout of 0 would spin. A 60 Hz interval of 16,666,666 ns becomes
        // 16 ms.
        const int pollMs =
            std::max<int>(1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  setup_.minimumInterval)
                                                  .count()));

        while (!stopping_.load()) {
            // No timeout: wait until an event or a wake arrives.
            int timeout = -1;
            if (paused_.load()) {
                // Nothing is taken: only a wake (resume, stop) or an event ends the wait.
            } else if (dirty) {
                timeout = 0;
                if (lastFrame) {
                    const auto due = *lastFrame + setup_.minimumInterval;
                    const auto now = SteadyClock::now();
                    if (due > now) {
                        // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop
                        // would spin until the frame is due.
                        timeout = static_cast<int>(
                            std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
                    }
                }
            } else if (setup_.showsCursor) {
                // Pointer motion makes no events: its position is polled.
                timeout = pollMs;
            }
            // Waiting for a reply reads whatever events came with it into xcb's queue, where the
            // socket no longer shows them: those are taken before waiting.
            xcb_generic_event_t* queued = xcb_poll_for_queued_event(c);
            std::array<pollfd, 2> watch{pollfd{xcb_get_file_descriptor(c), POLLIN, 0},
                                        pollfd{wake_, POLLIN, 0}};
            ::poll(watch.data(), watch.size(), queued != nullptr ? 0 : timeout);
            if (stopping_.load()) {
                // The event was already taken from xcb's queue and belongs to this loop, so it is
                // freed before leaving.
                std::free(queued);
                break;
            }
            // Reading resets the eventfd to zero; otherwise each later poll would return at once.
            if (watch[1].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(wake_, &count, sizeof count);
            }
            if (paused_.load()) {
                // Damage is left unsubtracted, so the server reports no more of it until the
                // resume; events are only drained.
                wasPaused = true;
                // Hands over the event taken before the wait first, exactly once, then whatever
                // else has arrived.
                while (auto* event = queued != nullptr ? std::exchange(queued, nullptr)
                                                       : xcb_poll_for_event(c)) {
                    std::free(event);
                }
                // A closed socket stays readable, so without this check a paused loop would spin.
                if (connection_->failed()) {
                    systemStop("The X server closed the connection.");
                    return;
                }
                continue;
            }
            if (wasPaused) {
                // Whatever changed meanwhile is in the next picture, taken at once; damage
                // from now on is reported again.
                wasPaused = false;
                // With no region given, all damage so far is discarded, which also lets the server
                // report again.
                xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
                xcb_flush(c);
                dirty = true;
                // Cursor events that came during the pause were dropped, so the stored picture may
                // be old.
                cursorStale = true;
            }
            // Read once per pass, so the hit tests and the grab use the same rectangle.
            const GrabRect rect = currentRect();
            if (rect != lastRect) {
                lastRect = rect;
                dirty = true;
            }

            bool damaged = false;
            while (auto* event =
                       queued != nullptr ? std::exchange(queued, nullptr) : xcb_poll_for_event(c)) {
                // The top bit marks events sent by another client and is not part of the type.
                const auto type = static_cast<std::uint8_t>(event->response_type & 0x7F);
                if (type == *damageBase + XCB_DAMAGE_NOTIFY) {
                    damaged = true;
                } else if (type == *fixesBase + XCB_XFIXES_CURSOR_NOTIFY) {
                    cursorStale = true;
                    // A cursor that changes outside the rectangle needs no frame, but it stays
                    // marked stale so that the next frame fetches it.
                    dirty = dirty || pointerInside(rect);
                }
                std::free(event);
            }
            if (connection_->failed()) {
                systemStop("The X server closed the connection.");
                return;
            }
            // Asked only after a report, since the answer costs a round trip to the server.
            if (damaged && changedInside(damage, region, rect)) {
                dirty = true;
            }
            if (setup_.showsCursor) {
                XcbReply<xcb_query_pointer_reply_t> pointer(
                    xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_->root()), nullptr));
                if (pointer) {
                    const std::pair<std::int32_t, std::int32_t> at{pointer->root_x,
                                                                   pointer->root_y};
                    if (at != pointer_) {
                        // The old position counts too: a pointer that left the rectangle must
                        // vanish from the picture.
                        const bool wasInside = inside(rect, pointer_);
                        pointer_ = at;
                        dirty = dirty || wasInside || inside(rect, pointer_);
                    }
                }
            }
            if (!dirty) {
                continue;
            }
            const auto now = SteadyClock::now();
            // An event can end the wait before a frame is due. The picture stays dirty, and the
            // next pass waits for the rest of the interval.
            if (lastFrame && now < *lastFrame + setup_.minimumInterval) {
                continue;
            }
            if (setup_.showsCursor && cursorStale) {
                // Stays stale when the fetch fails, so the next frame tries again.
                cursorStale = !fetchCursor();
            }
            switch (deliverFrame(grabber, rect)) {
            case Outcome::delivered:
                dirty = false;
                // Uses the time from before the grab, so the interval runs from start to start and
                // the grab's own duration does not slow the rate.
                lastFrame = now;
                break;
            // The picture stays dirty, and moving lastFrame on makes the loop wait an interval
            // instead of retrying at once.
            case Outcome::noSurface:
                // Wait for a surface: the next change, or the next poll, tries again.
                lastFrame = now;
                break;
            case Outcome::failed:
                if (connection_->failed()) {
                    systemStop("The X server closed the connection.");
                    return;
                }
                // The rectangle lies outside the screen for a moment (during a
                // reconfiguration): try again with the next change.
                dirty = false;
                break;
            }
        }
    }

    // The right and bottom edges are outside, so a pointer between two adjoining displays belongs
    // to one of them.
    static bool inside(const GrabRect& rect, std::pair<std::int32_t, std::int32_t> point) {
        return point.first >= rect.x && point.first < rect.x + rect.width &&
               point.second >= rect.y && point.second < rect.y + rect.height;
    }

    bool pointerInside(const GrabRect& rect) const { return inside(rect, pointer_); }

    // Takes the damage reported so far; true when some of it lies inside the rectangle.
    bool changedInside(xcb_damage_damage_t damage, xcb_xfixes_region_t region,
                       const GrabRect& rect) {
        auto* c = connection_->get();
        // Moves the whole damage into the region and empties it on the server, which arms the next
        // report. This happens even when none of it turns out to lie inside the rectangle.
        xcb_damage_subtract(c, damage, XCB_NONE, region);
        XcbReply<xcb_xfixes_fetch_region_reply_t> fetched(
            xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region), nullptr));
        if (!fetched) {
            // The damage is already taken and will not be reported again, so assume a change: a
            // needless frame is better than a missed one.
            return true;
        }
        const auto* rectangles = xcb_xfixes_fetch_region_rectangles(fetched.get());
        const int count = xcb_xfixes_fetch_region_rectangles_length(fetched.get());
        for (int i = 0; i < count; ++i) {
            if (intersects(rect, rectangles[i].x, rectangles[i].y, rectangles[i].width,
                           rectangles[i].height)) {
                return true;
            }
        }
        return false;
    }

    // False means that no reply came and the caller should retry. An unusable picture counts as
    // fetched: the cursor is left empty and is not drawn until another one is fetched.
    bool fetchCursor() {
        auto* c = connection_->get();
        XcbReply<xcb_xfixes_get_cursor_image_reply_t> image(
            xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
        if (!image) {
            return false;
        }
        cursor_.width = image->width;
        cursor_.height = image->height;
        cursor_.xhot = image->xhot;
        cursor_.yhot = image->yhot;
        const auto* pixels = xcb_xfixes_get_cursor_image_cursor_image(image.get());
        const int length = xcb_xfixes_get_cursor_image_cursor_image_length(image.get());
        cursor_.pixels.assign(pixels, pixels + std::max(length, 0));
        // drawCursor indexes width times height pixels without checking, so a shorter list must
        // not be kept.
        if (cursor_.pixels.size() <
            static_cast<std::size_t>(cursor_.width) * static_cast<std::size_t>(cursor_.height)) {
            cursor_ = {};
        }
        return true;
    }

    // These differ in what the loop does next: noSurface keeps the picture dirty, while failed
    // clears it unless the connection is gone.
    enum class Outcome { delivered, noSurface, failed };

    // Takes a surface, grabs the rectangle into it, scaled to the frame's size and with the cursor
    // painted in, and queues the sample to each output. A failed grab gives the surface back when
    // the local buffer goes.
    Outcome deliverFrame(X11ScreenGrabber& grabber, const GrabRect& rect) {
        auto surface = pool_->acquire();
        if (!surface) {
            return Outcome::noSurface;
        }
        const PixelBuffer& frame = *surface;
        X11ScreenGrabber::BandPainter paint;
        // Without a cursor to draw, the painter stays empty.
        if (setup_.showsCursor && !cursor_.pixels.empty() && pointerInside(rect)) {
            // Maps the pointer from the root window to the picture: at 2120 in a rectangle
            // starting at 1920 and 2560 wide, a 1280 wide frame gives 200 * 1280 / 2560 = 100.
            const auto x = static_cast<std::int32_t>(
                static_cast<std::int64_t>(pointer_.first - rect.x) * frame.width() / rect.width);
            const auto y = static_cast<std::int32_t>(
                static_cast<std::int64_t>(pointer_.second - rect.y) * frame.height() / rect.height);
            // The hot spot is subtracted unscaled because the cursor is drawn at its own size: x
            // 100 with xhot 4 puts its left edge at 96.
            paint = [this, left = x - cursor_.xhot, top = y - cursor_.yhot](const BgrxBand& band) {
                drawCursor(cursor_, left, top, band);
            };
        }
        // The frame was captured when its pixels were read: at the start of the grab, before
        // the scaling and the conversion that follow it.
        const std::int64_t now = setup_.runtime->now(Clock::media).count();
        if (!grabber.grabInto(rect, frame, paint)) {
            return Outcome::failed;
        }

        CaptureSample sample;
        sample.presentationTime = {now, static_cast<std::int32_t>(nanosPerSecond)};
        sample.attachments = std::vector<CaptureAttachment>{
            {{frameStatusKey, static_cast<std::int64_t>(FrameStatus::complete)},
             {displayTimeKey, now}}};
        // From here on the sample owns the buffer, and the reference to the frame above must not
        // be used.
        sample.imageBuffer = std::move(surface);
        for (const auto& delivery : setup_.outputs) {
            // Each block holds its own copy of the sample, which keeps the surface taken until the
            // last output is done with it.
            delivery.queue->async(
                [delivering = setup_.delivering, output = delivery.output, sample] {
                    // Tested when the block runs, not when it is queued, so a stop also drops
                    // samples still waiting.
                    if (delivering->load()) {
                        output->didOutputSample(sample, CaptureOutputType::screen);
                    }
                });
        }
        return Outcome::delivered;
    }

    // The stream ends without being asked to: no more samples, and the delegate learns why.
    void systemStop(std::string description) {
        // Whoever clears the flag first reports the stop. If the stream was halted already, the
        // failure stays silent. The delegate is called on the worker's thread.
        if (!setup_.delivering->exchange(false)) {
            return;
        }
        if (auto delegate = setup_.delegate.lock()) {
            delegate->didStopWithError(
                captureError(CaptureStreamError::systemStoppedStream, std::move(description)));
        }
    }

    std::unique_ptr<X11Connection> connection_;
    Setup setup_;
    // Guards rect_ alone, which the stream writes and the worker's thread reads.
    std::mutex mutex_;
    GrabRect rect_;
    std::atomic<bool> paused_;
    // This, the cursor and the pointer position belong to the worker's thread and need no lock.
    std::shared_ptr<SurfacePool> pool_;
    CursorImage cursor_;
    // In root window coordinates; the start value stands until the first answer from the server.
    std::pair<std::int32_t, std::int32_t> pointer_{-1, -1};
    int wake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The display's rectangle in root window coordinates, or none when it is smaller than one pixel
// either way. Bounds starting at x 1920 with a root origin of 100 give 2020; without an origin
// function nothing is added.
std::optional<GrabRect> rectOf(const DisplayServices& displays,
                               const std::function<DisplayPoint()>& originInRoot,
                               DisplayID display) {
    const auto bounds = displays.bounds(display);
    if (bounds.width < 1 || bounds.height < 1) {
        return std::nullopt;
    }
    const DisplayPoint origin = originInRoot ? originInRoot() : DisplayPoint{};
    return GrabRect{static_cast<std::int32_t>(bounds.x + origin.x),
                    static_cast<std::int32_t>(bounds.y + origin.y),
                    static_cast<std::int32_t>(bounds.width),
                    static_cast<std::int32_t>(bounds.height)};
}

} // namespace

// A stream that can be started and stopped repeatedly. A worker exists from a successful start
// until halt, which stopping, destruction, the loss of the display and the end of the system all
// go through.
class X11CaptureSystem::Stream final : public CaptureStream,
                                       public std::enable_shared_from_this<Stream> {
public:
    Stream(X11CaptureSystem& system, ContentFilter filter, StreamConfiguration configuration,
           std::weak_ptr<CaptureStreamDelegate> delegate)
        : system_(system)
        , filter_(std::move(filter))
        , configuration_(configuration)
        , delegate_(std::move(delegate)) {}

    ~Stream() override { halt(); }

    void addStreamOutput(std::shared_ptr<CaptureStreamOutput> output, CaptureOutputType type,
                         std::shared_ptr<SerialQueue> sampleQueue) override {
        if (!output || !sampleQueue) {
            throw captureError(CaptureStreamError::failedToStart, "The stream output is missing.");
        }
        // Outputs of other types are accepted but receive nothing.
        if (type == CaptureOutputType::screen) {
            outputs_.push_back({std::move(output), std::move(sampleQueue)});
        }
    }

    // Checks what can fail before it changes any state, and reports failures through the
    // completion instead of throwing. Starting again while a worker exists resolves at once and
    // leaves it running.
    Completion<void> startCapture() override {
        Completion<void> done(system_.runtime_);
        if (worker_) {
            done.resolve();
            return done;
        }
        if (!system_.refusal_.empty()) {
            done.fail(std::make_exception_ptr(
                captureError(CaptureStreamError::userDeclined, system_.refusal_)));
            return done;
        }
        const auto rect =
            rectOf(system_.displays_, system_.originInRoot_, filter_.display.displayID);
        if (!rect) {
            done.fail(std::make_exception_ptr(captureError(
                CaptureStreamError::noCaptureSource, "The display has no picture to capture.")));
            return done;
        }
        std::string why;
        auto connection = X11Connection::open(system_.displayName_, &why);
        if (!connection) {
            done.fail(std::make_exception_ptr(captureError(CaptureStreamError::failedToStart,
                                                           "Capture cannot start: " + why + ".")));
            return done;
        }
        CaptureWorker::Setup setup;
        setup.rect = *rect;
        // A configured size of zero or less means the display's own size.
        setup.width = static_cast<std::int32_t>(configuration_.width > 0 ? configuration_.width
                                                                         : rect->width);
        setup.height = static_cast<std::int32_t>(configuration_.height > 0 ? configuration_.height
                                                                           : rect->height);
        setup.pixelFormat = configuration_.pixelFormat;
        setup.surfaces = configuration_.queueDepth;
        setup.showsCursor = configuration_.showsCursor;
        setup.minimumInterval = frameInterval();
        // Copied, so an output added later gets samples only from the next start on.
        setup.outputs = outputs_;
        setup.delegate = delegate_;
        // A new flag for each run: samples left over from an earlier run keep their cleared one
        // and stay dropped after a restart.
        delivering_ = std::make_shared<std::atomic<bool>>(true);
        setup.delivering = delivering_;
        setup.runtime = &system_.runtime_;
        // A pause set before the start takes effect from the first pass.
        setup.paused = paused_;
        worker_ = std::make_unique<CaptureWorker>(std::move(connection), std::move(setup));
        // Holds the stream weakly, so the registration does not keep it alive.
        observer_ = system_.displays_.addScreenParametersObserver([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->screenChanged();
            }
        });
        done.resolve();
        return done;
    }

    // Ends the worker first, so no sample can be queued behind the blocks below. Since the queues
    // are serial, a block that runs shows that the samples before it have been dealt with.
    Completion<void> stopCapture() override {
        Completion<void> done(system_.runtime_);
        // Read before halt, which resets the worker.
        const bool wasRunning = worker_ != nullptr;
        halt();
        // Without outputs no block would ever run to resolve the completion.
        if (!wasRunning || outputs_.empty()) {
            done.resolve();
            return done;
        }
        // Resolves once every sample queue has run what was queued before the stop.
        auto remaining = std::make_shared<std::atomic<std::size_t>>(outputs_.size());
        for (const auto& output : outputs_) {
            output.queue->async([done, remaining] {
                // fetch_sub returns the value before the subtraction, so the last block sees 1:
                // with two outputs the first sees 2 and the second resolves.
                if (remaining->fetch_sub(1) == 1) {
                    done.resolve();
                }
            });
        }
        return done;
    }

    void setPaused(bool paused) override {
        // Remembered even without a worker, for the next start.
        paused_ = paused;
        if (worker_) {
            worker_->setPaused(paused);
        }
    }

    // The system goes away: nothing of the stream may run any more.
    void end() { halt(); }

private:
    // May be called repeatedly. The flag goes first, so queued samples are dropped and a worker
    // failing at this moment does not report it; then resetting the worker waits for its thread.
    void halt() {
        if (delivering_) {
            delivering_->store(false);
        }
        worker_.reset();
        if (observer_) {
            system_.displays_.removeScreenParametersObserver(*observer_);
            observer_.reset();
        }
    }

    // The longer of the display's refresh interval and the configured minimum. At 60 Hz that is
    // 16,666,666 ns, and a minimum of 1/30 s raises it to 33,333,333. The display's mode is read
    // at the start, so a later change of refresh rate does not affect a running worker.
    SteadyClock::duration frameInterval() const {
        double refresh = 60;
        if (auto mode = system_.displays_.currentMode(filter_.display.displayID);
            mode && mode->refreshRate > 0) {
            refresh = mode->refreshRate;
        }
        auto interval =
            std::chrono::nanoseconds(static_cast<std::int64_t>(nanosPerSecond / refresh));
        const auto& minimum = configuration_.minimumFrameInterval;
        if (minimum.timescale > 0 && minimum.value > 0) {
            interval = std::max(interval, std::chrono::nanoseconds(minimum.value * nanosPerSecond /
                                                                   minimum.timescale));
        }
        return interval;
    }

    // Follows the display when it moves or changes size; the picture keeps the size chosen at the
    // start. A display without a rectangle ends the stream.
    void screenChanged() {
        if (!worker_) {
            return;
        }
        if (auto rect =
                rectOf(system_.displays_, system_.originInRoot_, filter_.display.displayID)) {
            worker_->setRect(*rect);
            return;
        }
        // Must come before halt, which clears the flag itself. False means that the worker has
        // already reported its own stop, so the delegate is not told twice.
        const bool wasDelivering = delivering_->exchange(false);
        halt();
        if (!wasDelivering) {
            return;
        }
        // Captures the delegate and not the stream, which may be gone by the time this runs.
        auto tell = [delegate = delegate_] {
            if (auto target = delegate.lock()) {
                target->didStopWithError(captureError(CaptureStreamError::noCaptureSource,
                                                      "The display is no longer available."));
            }
        };
        if (!outputs_.empty()) {
            outputs_.front().queue->async(std::move(tell));
        } else {
            system_.runtime_.runInBackground<void>(QualityOfService::utility, std::move(tell));
        }
    }

    // Not used after the system has ended the stream: halt then finds no worker and no observer to
    // remove.
    X11CaptureSystem& system_;
    ContentFilter filter_;
    StreamConfiguration configuration_;
    std::weak_ptr<CaptureStreamDelegate> delegate_;
    std::vector<Delivery> outputs_;
    std::shared_ptr<std::atomic<bool>> delivering_;
    std::unique_ptr<CaptureWorker> worker_;
    std::optional<ScreenObserverID> observer_;
    bool paused_ = false;
};

// Opens a connection just to learn whether capture can work and closes it on return. The outcome
// is kept in refusal_, which startCapture later gives as its error; an empty one means capture is
// possible.
X11CaptureSystem::X11CaptureSystem(Runtime& runtime, DisplayServices& displays,
                                   std::string displayName,
                                   std::function<DisplayPoint()> originInRoot)
    : runtime_(runtime)
    , displays_(displays)
    , displayName_(std::move(displayName))
    , originInRoot_(std::move(originInRoot)) {
    std::string why;
    auto connection = X11Connection::open(displayName_, &why);
    if (!connection) {
        refusal_ = "Screen capture needs an X server: " + why + ".";
    } else if (!connection->hasExtension(&xcb_damage_id) ||
               !connection->hasExtension(&xcb_xfixes_id)) {
        refusal_ = "Screen capture needs the X server’s DAMAGE and XFIXES extensions, which " +
                   connection->displayName() + " does not offer.";
    }
}

// Clients may hold streams longer than the system, so their workers and observers, which use the
// runtime and the displays, are ended here.
X11CaptureSystem::~X11CaptureSystem() {
    for (const auto& weak : streams_) {
        if (auto stream = weak.lock()) {
            stream->end();
        }
    }
}

// There is no permission to ask for, so this only logs why capture is refused.
void X11CaptureSystem::requestScreenCaptureAccess() {
    if (!refusal_.empty()) {
        log_.error("%{public}s", refusal_);
    }
}

// Asks for the number of displays, then for their IDs. If either call fails the completion still
// resolves, with an empty list.
Completion<ShareableContent> X11CaptureSystem::currentShareableContent() {
    Completion<ShareableContent> content(runtime_);
    ShareableContent result;
    std::uint32_t count = 0;
    if (displays_.activeDisplayList(0, nullptr, &count) == DisplayError::success && count > 0) {
        std::vector<DisplayID> ids(count);
        if (displays_.activeDisplayList(count, ids.data(), &count) == DisplayError::success) {
            // The second call may return fewer displays than the first one counted.
            ids.resize(count);
            for (const auto id : ids) {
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
X11CaptureSystem::makeStream(ContentFilter filter, StreamConfiguration configuration,
                             std::weak_ptr<CaptureStreamDelegate> delegate) {
    auto stream =
        std::make_shared<Stream>(*this, std::move(filter), configuration, std::move(delegate));
    // Drops the entries of streams that are gone, so the list does not grow with each stream made.
    std::erase_if(streams_, [](const auto& weak) { return weak.expired(); });
    streams_.push_back(stream);
    return stream;
}

} // namespace orvane::platform
