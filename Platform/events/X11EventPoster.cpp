/*
 * Turns posted events into X requests or uinput reports. post() picks the postOne() overload for
 * the event's type, which converts the location to root window pixels and then, for a pen, to
 * tablet units, and flushes once at the end. Scrolls pass through one budget per axis, whichever
 * path carries them. Activation notices come the other way: a watcher with its own connection and
 * thread reads the active window and hands the calling of the handlers to the runtime. The
 * handlers and the pending scroll distances belong to the main thread.
 */
#include "Platform/events/X11EventPoster.hpp"

#include "Platform/runtime/Observers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <xcb/xtest.h>

namespace orvane::platform {

namespace {

// X numbers the pointer buttons from 1; button 2, the middle one, is not posted here.
constexpr std::uint8_t leftButton = 1;
constexpr std::uint8_t rightButton = 3;
// Wheel buttons: up, down, left, right.
constexpr std::uint8_t wheelUp = 4;
constexpr std::uint8_t wheelDown = 5;
constexpr std::uint8_t wheelLeft = 6;
constexpr std::uint8_t wheelRight = 7;

// The 0 makes the server create the atom if nobody has used the name yet, so a property can be
// watched before a window manager first sets it. Costs one round trip, and gives XCB_ATOM_NONE
// when that fails.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

} // namespace

// Watches the root window's _NET_ACTIVE_WINDOW on its own connection and thread, and posts
// the handlers to the main queue when another window becomes the active one.
class X11EventPoster::ActivationWatcher
    : public std::enable_shared_from_this<X11EventPoster::ActivationWatcher> {
public:
    ActivationWatcher(Runtime& runtime, std::unique_ptr<X11Connection> connection)
        : runtime_(runtime)
        , connection_(std::move(connection))
        , wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // The order matters: the flag is set before the eventfd is written, so the thread woken from
    // poll() sees it and leaves its loop. The join comes before the eventfd is closed and before
    // the connection member is destroyed, because the thread uses both until it ends.
    ~ActivationWatcher() {
        stopping_.store(true);
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(wake_);
    }

    // To be called once, before the thread exists. Events are selected before the first read, so a
    // change that falls between the two still arrives as an event; the other way round it would be
    // missed. Waiting for the reply in readActive() also flushes the buffered attribute request,
    // which nothing else here would send before the thread goes to sleep in poll().
    void start() {
        auto* c = connection_->get();
        activeWindow_ = internAtom(c, "_NET_ACTIVE_WINDOW");
        const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_change_window_attributes(c, connection_->root(), XCB_CW_EVENT_MASK, mask);
        last_ = readActive();
        thread_ = std::thread([this] { run(); });
    }

    // Ids count up and are not reused, so a late remove() cannot hit another subscriber's handler.
    std::uint64_t add(std::function<void()> handler) {
        const auto id = next_++;
        handlers_->emplace(id, std::move(handler));
        return id;
    }
    void remove(std::uint64_t id) { handlers_->erase(id); }

private:
    using Handlers = std::map<std::uint64_t, std::function<void()>>;

    // Asks for one 32-bit unit, the window id. A property that is not set gives a reply of length
    // 0, which the length test turns into XCB_NONE, like a failed request. Called on the main
    // thread before the watcher's thread starts, and on that thread afterwards.
    xcb_window_t readActive() {
        auto* c = connection_->get();
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c, xcb_get_property(c, 0, connection_->root(), activeWindow_, XCB_ATOM_WINDOW, 0, 1),
            nullptr));
        if (!reply || xcb_get_property_value_length(reply.get()) < 4) {
            return XCB_NONE;
        }
        return *static_cast<xcb_window_t*>(xcb_get_property_value(reply.get()));
    }

    // Sleeps until the server or the destructor wakes it, drains the events that have arrived, and
    // then reads the property once, however many changes there were. Ends when stopping or when
    // the connection has failed.
    void run() {
        auto* c = connection_->get();
        while (!stopping_.load() && !connection_->failed()) {
            // Events read in with a reply wait in xcb's queue: the socket no longer shows them.
            xcb_generic_event_t* queued = xcb_poll_for_queued_event(c);
            // With an event already in hand the timeout is 0, so poll() only looks and the event
            // is handled at once; otherwise it waits without limit, and the eventfd is what lets
            // the destructor end the wait.
            std::array<pollfd, 2> watch{pollfd{xcb_get_file_descriptor(c), POLLIN, 0},
                                        pollfd{wake_, POLLIN, 0}};
            ::poll(watch.data(), watch.size(), queued != nullptr ? 0 : -1);
            bool changed = false;
            // The queued event goes first and the exchange clears it, so that the following rounds
            // read from the connection. Each event is freed here because xcb hands over ownership.
            while (auto* event =
                       queued != nullptr ? std::exchange(queued, nullptr) : xcb_poll_for_event(c)) {
                // The top bit of response_type marks events sent by another client; masking it off
                // leaves the event's type.
                if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY &&
                    reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == activeWindow_) {
                    changed = true;
                }
                std::free(event);
            }
            if (!changed || stopping_.load()) {
                continue;
            }
            const auto active = readActive();
            // Window managers may set the property again to the same window, which is no
            // activation. XCB_NONE leaves last_ alone, so going from window A to none and back to
            // A gives no notice.
            if (active == last_ || active == XCB_NONE) {
                continue;
            }
            last_ = active;
            // Each handler is looked up when its notice runs, so that one unsubscribed
            // meanwhile is not called.
            runtime_.post([weak = std::weak_ptr<Handlers>(handlers_)] {
                // The notice holds only a weak reference to the handlers: once the watcher is
                // gone, it finds nothing and does nothing.
                auto handlers = weak.lock();
                if (!handlers) {
                    return;
                }
                callEachStillRegistered(*handlers);
            });
        }
    }

    Runtime& runtime_;
    std::unique_ptr<X11Connection> connection_;
    // Written once, by the destructor, and not read back: it stays readable, so a poll() entered
    // after that returns at once too.
    int wake_;
    xcb_atom_t activeWindow_ = XCB_ATOM_NONE;
    // Set by start() before the thread exists, then touched by that thread alone, so it needs no
    // lock.
    xcb_window_t last_ = XCB_NONE;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    // Main thread only; shared with the posted notices, which may run after the watcher is
    // gone.
    std::shared_ptr<Handlers> handlers_ = std::make_shared<Handlers>();
    std::uint64_t next_ = 1;
};

std::unique_ptr<X11EventPoster> X11EventPoster::open(Runtime& runtime,
                                                     const std::string& displayName,
                                                     std::function<EventPoint()> originInRoot,
                                                     std::string* why) {
    auto connection = X11Connection::open(displayName, why);
    if (!connection) {
        return nullptr;
    }
    // Checked before uinput is touched, so a refusal here leaves no virtual device behind.
    if (!connection->hasExtension(&xcb_test_id)) {
        if (why != nullptr) {
            *why = "the X server offers no XTEST extension, so input cannot be posted";
        }
        return nullptr;
    }
    Logger log("Input");
    Devices devices;
    std::string uinputWhy;
    // Each device owns its channel, so the node is opened a second time for the wheel. When the
    // first opening fails, neither device is tried.
    if (auto channel = openKernelUinput(&uinputWhy)) {
        devices.pen = UinputPen::create(std::move(channel));
        devices.wheel = UinputScrollWheel::create(openKernelUinput(&uinputWhy));
    }
    if (devices.pen && devices.wheel) {
        log.notice("input through XTest, pen and smooth scrolling through uinput");
    } else {
        log.notice("input through XTest only (%{public}s): pen events move the pointer without "
                   "pressure or tilt, scrolling is in wheel clicks",
                   uinputWhy.empty() ? std::string("uinput device refused") : uinputWhy);
    }
    return std::make_unique<X11EventPoster>(runtime, std::move(connection), std::move(devices),
                                            std::move(originInRoot));
}

X11EventPoster::X11EventPoster(Runtime& runtime, std::unique_ptr<X11Connection> connection,
                               Devices devices, std::function<EventPoint()> originInRoot)
    : runtime_(runtime)
    , connection_(std::move(connection))
    , devices_(std::move(devices))
    , originInRoot_(std::move(originInRoot)) {}

X11EventPoster::~X11EventPoster() = default;

// The origin is asked for at each event, so a changed display layout counts at once. Rounding down
// rather than towards zero keeps pixels evenly wide across 0: −0.5 belongs to pixel −1, not 0.
std::pair<std::int32_t, std::int32_t> X11EventPoster::rootPoint(EventPoint point) const {
    const EventPoint origin = originInRoot_ ? originInRoot_() : EventPoint{};
    return {static_cast<std::int32_t>(std::floor(point.x + origin.x)),
            static_cast<std::int32_t>(std::floor(point.y + origin.y))};
}

std::pair<std::int32_t, std::int32_t> X11EventPoster::penUnits(std::int32_t x,
                                                               std::int32_t y) const {
    // The screen's size now: it grows and shrinks with the displays.
    auto* c = connection_->get();
    XcbReply<xcb_get_geometry_reply_t> root(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, connection_->root()), nullptr));
    const std::int32_t width = root && root->width > 1 ? root->width : 1;
    const std::int32_t height = root && root->height > 1 ? root->height : 1;
    // Maps pixels 0 to size − 1 onto 0 to axisMaximum, rounded to the nearest unit by adding half
    // the divisor. On a width of 1920, pixel 0 gives 0, 960 gives 16392 and 1919 gives 32767. A
    // size of 1, also used when the geometry cannot be read, gives 0 instead of dividing by zero.
    // The 64-bit clamp result keeps the product from overflowing.
    const auto scale = [](std::int32_t value, std::int32_t size) {
        const auto clamped = std::clamp<std::int64_t>(value, 0, size - 1);
        return static_cast<std::int32_t>(
            size > 1 ? (clamped * UinputPen::axisMaximum + (size - 1) / 2) / (size - 1) : 0);
    };
    return {scale(x, width), scale(y, height)};
}

// Only motion names the root window, to which x and y then relate; detail 0 makes them absolute.
// Buttons act wherever the pointer is. XCB_CURRENT_TIME is 0, which XTest takes as no delay.
void X11EventPoster::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
    xcb_test_fake_input(connection_->get(), type, detail, XCB_CURRENT_TIME,
                        type == XCB_MOTION_NOTIFY ? connection_->root() : XCB_NONE, x, y, 0);
}

void X11EventPoster::post(const PostedEvent& event) {
    runtime_.assertMainThread("X11EventPoster::post");
    // The requests of one event gather in xcb's buffer; the flush after this sends them together,
    // and without it they could wait there.
    std::visit([this](const auto& e) { postOne(e); }, event);
    xcb_flush(connection_->get());
}

void X11EventPoster::postOne(const MouseEvent& event) {
    const auto [x, y] = rootPoint(event.location);
    if (event.tablet && devices_.pen) {
        const auto& tablet = *event.tablet;
        // Contact follows from the event's type, not from the pressure, so leftMouseUp lifts the
        // pen.
        const bool touching = event.type == MouseEventType::leftMouseDown ||
                              event.type == MouseEventType::leftMouseDragged;
        const auto [penX, penY] = penUnits(x, y);
        devices_.pen->point(penX, penY, tablet.pressure, tablet.tiltX, tablet.tiltY, touching);
        return;
    }
    // X coordinates are 16-bit: a point far off the screen stops at its edge, never wraps.
    fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(std::clamp(x, 0, 32767)),
         static_cast<std::int16_t>(std::clamp(y, 0, 32767)));
    // The pointer has already been moved, so a press or release lands at the event's point. Moves
    // and drags need nothing more: during a drag the button is still down from its earlier press.
    switch (event.type) {
    case MouseEventType::leftMouseDown:
        fake(XCB_BUTTON_PRESS, leftButton);
        break;
    case MouseEventType::leftMouseUp:
        fake(XCB_BUTTON_RELEASE, leftButton);
        break;
    case MouseEventType::rightMouseDown:
        fake(XCB_BUTTON_PRESS, rightButton);
        break;
    case MouseEventType::rightMouseUp:
        fake(XCB_BUTTON_RELEASE, rightButton);
        break;
    case MouseEventType::mouseMoved:
    case MouseEventType::leftMouseDragged:
        break;
    }
}

// One press and release per click, with the sign choosing the button; a count of 0 posts nothing.
// The loop is as long as the count, so callers pass it through a budget first.
void X11EventPoster::clicks(std::int32_t count, std::uint8_t positive, std::uint8_t negative) {
    const std::uint8_t button = count > 0 ? positive : negative;
    for (std::int32_t i = 0; i < std::abs(count); ++i) {
        fake(XCB_BUTTON_PRESS, button);
        fake(XCB_BUTTON_RELEASE, button);
    }
}

void X11EventPoster::postOne(const ScrollEvent& event) {
    const ClockTime now = runtime_.now(Clock::media);
    // Positive wheel 1 scrolls up, positive wheel 2 scrolls left.
    if (devices_.wheel) {
        // 120 units over 40 pixels is 3 units a pixel, so the division leaves no remainder: 10
        // pixels become 30 units, a quarter of a click. The horizontal sign is turned because the
        // wheel device counts right as positive.
        constexpr std::int32_t unitsPerClick = UinputScrollWheel::unitsPerClick;
        devices_.wheel->scroll(
            verticalBudget_.grant(event.wheel1 * unitsPerClick / pixelsPerWheelClick, unitsPerClick,
                                  now),
            horizontalBudget_.grant(-event.wheel2 * unitsPerClick / pixelsPerWheelClick,
                                    unitsPerClick, now));
        return;
    }
    // A new gesture starts from nothing: what a finished one left over is not carried on.
    if (event.scrollPhase == ScrollEventPhase::began) {
        pendingVertical_ = 0;
        pendingHorizontal_ = 0;
    }
    // Distance short of a click waits for the next event. With 100 pixels pending, 2 clicks come
    // out and 20 pixels stay; 30 more make 50, which is 1 click with 10 left. Division rounds
    // towards zero, so −50 gives −1 and keeps −10.
    pendingVertical_ += event.wheel1;
    pendingHorizontal_ += event.wheel2;
    const std::int32_t vertical = pendingVertical_ / pixelsPerWheelClick;
    const std::int32_t horizontal = pendingHorizontal_ / pixelsPerWheelClick;
    // Clicks beyond the budget are dropped with the rest of their distance.
    pendingVertical_ -= vertical * pixelsPerWheelClick;
    pendingHorizontal_ -= horizontal * pixelsPerWheelClick;
    // The budget counts whole clicks here, hence 1 unit per click: 1000 pixels make 25 clicks, of
    // which at most 10 are posted.
    clicks(verticalBudget_.grant(vertical, 1, now), wheelUp, wheelDown);
    clicks(horizontalBudget_.grant(horizontal, 1, now), wheelLeft, wheelRight);
}

void X11EventPoster::postOne(const GestureEvent&) {
    // Noted once per poster, since a single zoom can bring many events.
    if (!gestureNoted_) {
        gestureNoted_ = true;
        log_.notice("zoom gestures have no form on X and are dropped");
    }
}

void X11EventPoster::postOne(const ProximityEvent& event) {
    // An ordinary pointer has no proximity, so without the pen device the event is dropped and the
    // pointer stays put.
    if (!devices_.pen) {
        return;
    }
    const auto [x, y] = rootPoint(event.location);
    const auto [penX, penY] = penUnits(x, y);
    devices_.pen->proximity(event.enterProximity, penX, penY);
}

NoticeSubscription X11EventPoster::observeApplicationActivation(std::function<void()> handler) {
    // The watcher is made at the first subscription and kept for later ones. It gets its own
    // connection so that its thread does not take events or replies from the one used for posting.
    // If that cannot be opened, the subscription returned is empty and the next call tries again.
    if (!watcher_) {
        auto connection = X11Connection::open(connection_->displayName());
        if (!connection) {
            return {};
        }
        watcher_ = std::make_shared<ActivationWatcher>(runtime_, std::move(connection));
        watcher_->start();
    }
    const auto id = watcher_->add(std::move(handler));
    // Holding the watcher weakly lets a subscription outlive the poster; ending it then does
    // nothing.
    return NoticeSubscription([weak = std::weak_ptr<ActivationWatcher>(watcher_), id] {
        if (auto watcher = weak.lock()) {
            watcher->remove(id);
        }
    });
}

} // namespace orvane::platform
