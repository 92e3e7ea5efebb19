#pragma once

#include "Platform/events/EventPosting.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace orvane::platform {

// The simulated twin of event posting: keeps its own pointer location and pressed buttons the
// way the system's input stream would, journals every posted event with all its fields, and
// forwards each one to an optional observer (the simulated display server moves its pointer
// through it). Tests script the double-click interval, application activations and events the
// system cannot make. Main thread only.
class SimulatedEventPoster final : public EventPosting {
public:
    // The system's default setting.
    static constexpr Duration defaultDoubleClickInterval = std::chrono::milliseconds(500);

    // Bits of pressedButtons().
    static constexpr std::uint32_t leftButtonBit = 1U << 0;
    static constexpr std::uint32_t rightButtonBit = 1U << 1;

    using Observer = std::function<void(const PostedEvent&)>;

    explicit SimulatedEventPoster(Runtime& runtime);
    ~SimulatedEventPoster() override;

    void post(const PostedEvent& event) override;
    Duration doubleClickInterval() const override { return doubleClickInterval_; }
    NoticeSubscription observeApplicationActivation(std::function<void()> handler) override;

    // ---- What the input stream did ------------------------------------------------------
    const std::vector<PostedEvent>& journal() const { return journal_; }
    void clearJournal() { journal_.clear(); }
    // Moves and mouse buttons place the pointer; scrolls, gestures and proximity leave it.
    EventPoint pointerLocation() const { return pointerLocation_; }
    std::uint32_t pressedButtons() const { return pressedButtons_; }

    // Called synchronously for each event that was posted, after the pointer and the buttons
    // have followed it; an empty observer removes it.
    void setObserver(Observer observer) { observer_ = std::move(observer); }

    // ---- Scripting ----------------------------------------------------------------------
    void setDoubleClickInterval(Duration interval) { doubleClickInterval_ = interval; }
    // While set, every event is dropped as one the system could not make.
    void setRefusingEvents(bool refusing) { refusing_ = refusing; }
    // Another application became active: each observer's handler runs on the main queue.
    void activateApplication();

private:
    struct Observers {
        std::uint64_t next = 1;
        std::map<std::uint64_t, std::function<void()>> handlers;
    };

    Runtime& runtime_;
    Duration doubleClickInterval_ = defaultDoubleClickInterval;
    bool refusing_ = false;
    std::vector<PostedEvent> journal_;
    EventPoint pointerLocation_;
    std::uint32_t pressedButtons_ = 0;
    Observer observer_;
    // Shared with the posted notices, which may run after the poster is gone.
    std::shared_ptr<Observers> activationObservers_;
};

} // namespace orvane::platform
