/*
 * Stands in for the system's input stream in memory. An accepted event first updates the pointer
 * and buttons, then joins the journal, then reaches the observer, so the observer sees state that
 * already includes it. Activation handlers live in a shared table that subscriptions and queued
 * notices hold only weakly, so either may outlast the poster.
 */
#include "Platform/events/SimulatedEventPoster.hpp"

namespace orvane::platform {

SimulatedEventPoster::SimulatedEventPoster(Runtime& runtime)
    : runtime_(runtime)
    , activationObservers_(std::make_shared<Observers>()) {}

SimulatedEventPoster::~SimulatedEventPoster() = default;

void SimulatedEventPoster::post(const PostedEvent& event) {
    runtime_.assertMainThread("SimulatedEventPoster::post");
    // A refused event leaves no trace: pointer, buttons, journal and observer all stay as they
    // were.
    if (refusing_) {
        return;
    }
    if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
        pointerLocation_ = mouse->location;
        switch (mouse->type) {
        case MouseEventType::leftMouseDown:
            pressedButtons_ |= leftButtonBit;
            break;
        case MouseEventType::leftMouseUp:
            pressedButtons_ &= ~leftButtonBit;
            break;
        case MouseEventType::rightMouseDown:
            pressedButtons_ |= rightButtonBit;
            break;
        case MouseEventType::rightMouseUp:
            pressedButtons_ &= ~rightButtonBit;
            break;
        case MouseEventType::mouseMoved:
        case MouseEventType::leftMouseDragged:
            break;
        }
    }
    journal_.push_back(event);
    if (observer_) {
        observer_(event);
    }
}

NoticeSubscription
SimulatedEventPoster::observeApplicationActivation(std::function<void()> handler) {
    // Ids count up and are not reused, so a late cancel cannot remove a newer handler.
    const std::uint64_t id = activationObservers_->next++;
    activationObservers_->handlers.emplace(id, std::move(handler));
    return NoticeSubscription([weak = std::weak_ptr<Observers>(activationObservers_), id] {
        if (auto observers = weak.lock()) {
            observers->handlers.erase(id);
        }
    });
}

void SimulatedEventPoster::activateApplication() {
    // Each handler is looked up when its notice runs, so that one unsubscribed meanwhile is
    // not called.
    for (const auto& entry : activationObservers_->handlers) {
        // Posted, not called here, so a handler may subscribe or unsubscribe without disturbing
        // this loop.
        runtime_.post([weak = std::weak_ptr<Observers>(activationObservers_), id = entry.first] {
            auto observers = weak.lock();
            if (!observers) {
                return;
            }
            auto found = observers->handlers.find(id);
            if (found != observers->handlers.end()) {
                // Called through a copy: a handler that ends its own subscription erases the
                // table's entry while it is still running.
                auto handler = found->second;
                handler();
            }
        });
    }
}

} // namespace orvane::platform
