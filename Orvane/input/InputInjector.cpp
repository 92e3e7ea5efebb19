/*
 * Maps each tablet event to a point on the active display and posts the matching mouse, scroll,
 * gesture or tablet events. `state_` records what is held down and whether the pen is near, so
 * that later events and releaseAll can end what earlier ones began. Two delayed checks watch that
 * record: one ends pen proximity after a quiet pen, the other lifts held input after a silent
 * tablet. Neither is restarted by new events; each compares the latest timestamps when it fires
 * and waits again if it came too early.
 */
#include "Orvane/input/InputInjector.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace orvane {

using platform::EventPoint;
using platform::MouseButton;
using platform::MouseEvent;
using platform::MouseEventType;
using transport::InputKind;
using transport::ScrollPhase;

namespace {

// Both ends of the wire range are reached: 0 gives 0.0 and 65535 gives exactly 1.0.
double normalised(std::uint16_t wire) {
    return static_cast<double>(wire) / 65535.0;
}

} // namespace

std::shared_ptr<InputInjector> InputInjector::make(platform::Runtime& runtime,
                                                   std::shared_ptr<platform::EventPosting> poster,
                                                   Authorization authorization,
                                                   DisplayBounds displayBounds) {
    auto injector = std::make_shared<InputInjector>(
        Passkey{}, runtime, std::move(poster), std::move(authorization), std::move(displayBounds));
    // Subscribed here and not in the constructor, because a weak pointer needs an owning shared
    // pointer first. It is weak because the injector holds the subscription itself, and a strong
    // capture could keep it alive for good.
    injector->activation_ = injector->poster_->observeApplicationActivation(
        [weak = std::weak_ptr<InputInjector>(injector)] {
            if (auto self = weak.lock()) {
                self->reenterProximity();
            }
        });
    return injector;
}

InputInjector::InputInjector(Passkey, platform::Runtime& runtime,
                             std::shared_ptr<platform::EventPosting> poster,
                             Authorization authorization, DisplayBounds displayBounds)
    : runtime_(runtime)
    , poster_(std::move(poster))
    , authorization_(std::move(authorization))
    , displayBounds_(std::move(displayBounds)) {}

InputInjector::~InputInjector() {
    // Ends the waits early. A check that still woke would find its weak pointer empty and do
    // nothing.
    proximityCheck_.cancel();
    silenceCheck_.cancel();
}

EventPoint InputInjector::globalPoint(double x, double y, const DisplayRect& rect) {
    auto axis = [](double value, double min, double size) {
        const double clamped = value <= 0 ? 0 : (value > 1 ? 1 : value);
        const double p = min + clamped * size;
        // With min 100 and size 1920, a value of 0.5 gives 1060, while 1.0 gives 2020 and is
        // pulled back to 2019, the last point inside. The outer max wins when the size is below 1,
        // so the result is not less than min.
        return std::max(min, std::min(min + size - 1, p));
    };
    return EventPoint{axis(x, rect.x, rect.width), axis(y, rect.y, rect.height)};
}

platform::ClockTime InputInjector::uptime() const {
    return runtime_.now(platform::Clock::media);
}

bool InputInjector::permitted() const {
    return authorization_.preflight && authorization_.preflight();
}

void InputInjector::post(const platform::PostedEvent& event) {
    poster_->post(event);
}

void InputInjector::postMouse(MouseEventType type, EventPoint point, std::int64_t clickState,
                              MouseButton button) {
    MouseEvent event;
    event.type = type;
    event.location = point;
    event.button = button;
    event.clickState = clickState;
    post(event);
}

void InputInjector::postPenMouse(MouseEventType type, EventPoint point, std::int64_t clickState,
                                 const PenTabletSample& sample) {
    // The up event and hover moves report no tip button, although they carry the same tablet
    // fields.
    const bool tipDown =
        type == MouseEventType::leftMouseDown || type == MouseEventType::leftMouseDragged;
    post(MouseEvent{.type = type,
                    .location = point,
                    .button = MouseButton::left,
                    .clickState = clickState,
                    .tablet = platform::TabletPoint{.deviceID = penDeviceID,
                                                    .pointX = sample.absoluteX,
                                                    .pointY = sample.absoluteY,
                                                    .pointButtons = tipDown ? 1 : 0,
                                                    .pressure = sample.pressure,
                                                    .tiltX = sample.tiltX,
                                                    .tiltY = sample.tiltY}});
}

void InputInjector::postProximity(bool enter, EventPoint point) {
    post(platform::ProximityEvent{.location = point,
                                  .enterProximity = enter,
                                  .pointerType = penPointerType,
                                  .deviceID = penDeviceID,
                                  .systemTabletID = penSystemTabletID,
                                  .vendorUniqueID = penVendorUniqueID,
                                  .vendorPointerType = penVendorPointerType,
                                  .capabilityMask = penCapabilityMask});
}

void InputInjector::postScroll(std::int16_t scrollY, std::int16_t scrollX, ScrollPhase phase) {
    using platform::MomentumPhase;
    using platform::ScrollEventPhase;
    platform::ScrollEvent event{.wheel1 = scrollY,
                                .wheel2 = scrollX,
                                .isContinuous = true,
                                .pointDeltaAxis1 = scrollY,
                                .pointDeltaAxis2 = scrollX};
    // Sets either the scroll phase or the momentum phase; the other keeps its default.
    switch (phase) {
    case ScrollPhase::changed:
        event.scrollPhase = ScrollEventPhase::changed;
        break;
    case ScrollPhase::began:
        event.scrollPhase = ScrollEventPhase::began;
        break;
    case ScrollPhase::ended:
        event.scrollPhase = ScrollEventPhase::ended;
        break;
    case ScrollPhase::momentumBegan:
        event.momentumPhase = MomentumPhase::begin;
        break;
    case ScrollPhase::momentumChanged:
        event.momentumPhase = MomentumPhase::changed;
        break;
    case ScrollPhase::momentumEnded:
        event.momentumPhase = MomentumPhase::end;
        break;
    }
    post(event);
}

void InputInjector::postZoom(const transport::InputEvent& event) {
    using platform::GesturePhase;
    // For zoom, `buttons` carries the phase. A value other than 1 or 2 counts as a step within the
    // gesture.
    const GesturePhase phase = event.buttons == 1   ? GesturePhase::began
                               : event.buttons == 2 ? GesturePhase::ended
                                                    : GesturePhase::changed;
    // A `scrollY` of 2500 becomes a magnification of 0.25.
    post(platform::GestureEvent{.type = platform::GestureType::magnification,
                                .phase = phase,
                                .magnification = static_cast<double>(event.scrollY) / 10'000.0});
}

void InputInjector::endProximity() {
    state_.penProximity = PenProximity{};
    postProximity(false, state_.lastPoint);
}

void InputInjector::inject(const transport::InputEvent& event) {
    runtime_.assertMainThread("InputInjector::inject");
    // An event dropped at one of these early returns changes no held state and does not reach
    // noteTraffic below.
    if (isPaused_ || !permitted()) {
        return;
    }
    const auto kind = transport::inputKindFromRaw(event.kind);
    if (!kind || !activeDisplayID_ || !displayBounds_) {
        return;
    }
    // A display that is gone has no bounds to map into.
    const auto bounds = displayBounds_(*activeDisplayID_);
    if (!bounds) {
        return;
    }
    const EventPoint p = globalPoint(normalised(event.x), normalised(event.y), *bounds);

    // Runs before the event itself is posted, so the pen has left by the time the finger's events
    // arrive. A right click is not listed and leaves the pen's proximity as it is.
    switch (*kind) {
    case InputKind::pointerMove:
    case InputKind::pointerDown:
    case InputKind::pointerUp:
    case InputKind::scroll:
    case InputKind::zoom:
        // A finger took over from the pen.
        if (state_.penProximity.isInProximity) {
            endProximity();
        }
        break;
    default:
        break;
    }

    switch (*kind) {
    case InputKind::pointerMove:
        postMouse((state_.buttonsHeld & 1U) != 0 ? MouseEventType::leftMouseDragged
                                                 : MouseEventType::mouseMoved,
                  p);
        state_.lastPoint = p;
        break;
    case InputKind::pointerDown:
        // Must come before the post, because it sets the count that this down and its matching up
        // both carry. Two quick taps on one spot therefore post click states 1, 1, 2, 2.
        registerClick(p);
        postMouse(MouseEventType::leftMouseDown, p, clickCount_);
        state_.buttonsHeld |= 1U;
        state_.lastPoint = p;
        break;
    case InputKind::pointerUp:
        postMouse(MouseEventType::leftMouseUp, p, clickCount_);
        state_.buttonsHeld &= static_cast<std::uint8_t>(~1U);
        state_.lastPoint = p;
        break;
    case InputKind::rightClick:
        // Posted as a complete pair, so no right button is ever held and `buttonsHeld` needs no
        // bit for it.
        postMouse(MouseEventType::rightMouseDown, p, 1, MouseButton::right);
        postMouse(MouseEventType::rightMouseUp, p, 1, MouseButton::right);
        state_.lastPoint = p;
        break;
    case InputKind::scroll: {
        const auto raw = transport::scrollPhaseFromRaw(event.buttons);
        // An unknown phase is treated as a step of a running scroll.
        const ScrollPhase phase = raw.value_or(ScrollPhase::changed);
        if (phase == ScrollPhase::began) {
            // The scroll event is given no location, so the pointer is moved to the spot first.
            // Later phases leave it there.
            postMouse(MouseEventType::mouseMoved, p);
            state_.lastPoint = p;
        }
        postScroll(event.scrollY, event.scrollX, phase);
        break;
    }
    case InputKind::zoom:
        postMouse(MouseEventType::mouseMoved, p);
        state_.lastPoint = p;
        postZoom(event);
        break;
    case InputKind::penDown:
        // In all four pen cases penPart comes first: it announces proximity before the first pen
        // event and fills `lastPenSample`, which the next line dereferences.
        penPart(*kind, event, p);
        postPenMouse(MouseEventType::leftMouseDown, p, 1, *state_.lastPenSample);
        state_.buttonsHeld |= 1U;
        break;
    case InputKind::penMove:
        penPart(*kind, event, p);
        postPenMouse(MouseEventType::leftMouseDragged, p, 0, *state_.lastPenSample);
        break;
    case InputKind::penUp:
        penPart(*kind, event, p);
        postPenMouse(MouseEventType::leftMouseUp, p, 1, *state_.lastPenSample);
        state_.buttonsHeld &= static_cast<std::uint8_t>(~1U);
        break;
    case InputKind::penHover:
        penPart(*kind, event, p);
        postPenMouse(MouseEventType::mouseMoved, p, 0, *state_.lastPenSample);
        break;
    }
    // Comes after the switch so that the silence check sees a button or pen contact this event has
    // just begun.
    noteTraffic();
}

void InputInjector::noteTraffic() {
    lastTrafficAt_ = uptime();
    scheduleSilenceCheck();
}

bool InputInjector::holdsInput() const {
    // Both are tested because a pen move marks contact without setting the button bit.
    return (state_.buttonsHeld & 1U) != 0 || state_.penProximity.isInContact;
}

platform::TaskHandle InputInjector::startCheckAfter(platform::Duration wait,
                                                    void (InputInjector::*fired)()) {
    // The task owns no strong reference while it sleeps, so a pending check does not prolong the
    // injector's life.
    return runtime_.startTask([&rt = runtime_, weak = weak_from_this(), wait,
                               fired](platform::CancellationToken token) -> QCoro::Task<void> {
        try {
            // Made before the co_await: g++ 12 destroys temporaries of a co_await twice.
            auto waiting = rt.sleep(wait, platform::Clock::media, token);
            co_await waiting;
        } catch (const platform::CancellationError&) {
            co_return;
        }
        if (auto self = weak.lock()) {
            (self.get()->*fired)();
        }
    });
}

void InputInjector::scheduleSilenceCheck() {
    if (silenceCheckScheduled_ || !holdsInput()) {
        return;
    }
    silenceCheckScheduled_ = true;
    // With the last traffic at 10 s and the time now 12 s, the wait is 3 s. The max keeps a
    // deadline already past from giving a negative wait.
    const platform::Duration wait =
        std::max(platform::Duration::zero(), lastTrafficAt_ + heldSilenceLimit - uptime());
    silenceCheck_ = startCheckAfter(wait, &InputInjector::silenceCheckFired);
}

void InputInjector::silenceCheckFired() {
    // Cleared first, since scheduleSilenceCheck returns at once while the flag is set.
    silenceCheckScheduled_ = false;
    silenceCheck_ = {};
    if (!holdsInput()) {
        return;
    }
    // A button pressed at 0 s arms a check for 5 s. If a drag arrives at 3 s, the check finds its
    // deadline moved to 8 s and waits 3 s more.
    if (uptime() >= lastTrafficAt_ + heldSilenceLimit) {
        releaseAll();
        return;
    }
    scheduleSilenceCheck();
}

void InputInjector::penPart(InputKind kind, const transport::InputEvent& event, EventPoint point) {
    const PenTabletSample sample = PenTabletSample::from(event);
    PenProximity& pen = state_.penProximity;
    // Worked out afresh at each pen event, so both an up and a hover end contact and let the
    // proximity check be armed.
    pen.isInContact = kind == InputKind::penDown || kind == InputKind::penMove;
    pen.lastPenInputAt = uptime();
    // Entry is posted once, at the first pen event after the pen was away.
    if (!pen.isInProximity) {
        pen.isInProximity = true;
        postProximity(true, point);
    }
    state_.lastPoint = point;
    state_.lastPenSample = sample;
    // Last, because it reads the contact, proximity and time set above.
    scheduleProximityCheck();
}

void InputInjector::registerClick(EventPoint point) {
    const platform::ClockTime now = uptime();
    const platform::Duration interval = poster_->doubleClickInterval();
    // Each down is compared with the one before it, not with the first of the series: downs at x
    // 100, 108 and 116 count 1, 2, 3 if they come quickly enough, though the ends are 16 points
    // apart. The first test keeps the empty time from being read.
    const bool continues = lastClickAt_ && now - *lastClickAt_ <= interval &&
                           std::abs(point.x - lastClickPoint_.x) <= clickSlop &&
                           std::abs(point.y - lastClickPoint_.y) <= clickSlop;
    clickCount_ = continues ? clickCount_ + 1 : 1;
    lastClickAt_ = now;
    lastClickPoint_ = point;
}

void InputInjector::scheduleProximityCheck() {
    const PenProximity& pen = state_.penProximity;
    // No check is armed during contact, however long the pen rests; the next up or hover arms it.
    if (proximityCheckScheduled_ || !pen.isInProximity || pen.isInContact) {
        return;
    }
    proximityCheckScheduled_ = true;
    const platform::Duration wait =
        std::max(platform::Duration::zero(), pen.lastPenInputAt + proximityTimeout - uptime());
    proximityCheck_ = startCheckAfter(wait, &InputInjector::proximityCheckFired);
}

void InputInjector::proximityCheckFired() {
    proximityCheckScheduled_ = false;
    proximityCheck_ = {};
    const PenProximity& pen = state_.penProximity;
    if (pen.isInProximity && !pen.isInContact &&
        uptime() >= pen.lastPenInputAt + proximityTimeout) {
        endProximity();
        return;
    }
    // Hovers at 0.0 s and 0.4 s make the check fire at 1.0 s, find the deadline at 1.4 s and wait
    // 0.4 s more. If the pen has left or is touching, this call arms nothing.
    scheduleProximityCheck();
}

void InputInjector::reenterProximity() {
    // The newly active application learns of the pen only from a fresh proximity event.
    if (state_.penProximity.isInProximity) {
        postProximity(true, state_.lastPoint);
    }
}

void InputInjector::releaseAll() {
    runtime_.assertMainThread("InputInjector::releaseAll");
    if (permitted()) {
        if ((state_.buttonsHeld & 1U) != 0) {
            // A stroke ends with a pen event, using the last sample, and other holds with a plain
            // mouse up. Either is posted before proximity ends below.
            if (state_.penProximity.isInContact && state_.lastPenSample) {
                postPenMouse(MouseEventType::leftMouseUp, state_.lastPoint, 1,
                             *state_.lastPenSample);
            } else {
                postMouse(MouseEventType::leftMouseUp, state_.lastPoint, 1);
            }
        }
        if (state_.penProximity.isInProximity) {
            postProximity(false, state_.lastPoint);
        }
    }
    // Checks still waiting are not cancelled here; if nothing new is held when they fire, they
    // stop by themselves.
    state_ = InputState{};
}

void InputInjector::pause() {
    runtime_.assertMainThread("InputInjector::pause");
    isPaused_ = true;
    // releaseAll does not look at `isPaused_`, so held input is still lifted after the flag is
    // set.
    releaseAll();
}

void InputInjector::resume() {
    runtime_.assertMainThread("InputInjector::resume");
    // Nothing held before the pause comes back: a finger still down goes on as plain moves until
    // its next down.
    isPaused_ = false;
}

} // namespace orvane
