#pragma once

// Lets at most one pointer or pen move of the tablet through per frame. A tablet may send tens
// of thousands of moves a second; each becomes system events, and the main thread that posts
// them is the one that answers clock sync and feeds the tablet's own video. A move only says
// where the pointer is now, so within one frame the last one stands for all: the first move
// after a quiet frame goes through at once, later ones wait for the frame's end, and only the
// latest of them is delivered. Every other event delivers a waiting move first, so the order of
// moves, presses and lifts is kept. Main thread only.

#include "OrvaneTransport/InputEvent.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orvane {

class InputCoalescer : public std::enable_shared_from_this<InputCoalescer> {
    struct Passkey {};

public:
    using Deliver = std::function<void(const transport::InputEvent&)>;

    // One frame at 120 frames a second: no tablet samples a finger or a pen faster that is
    // worth more than where it is now.
    static constexpr platform::Duration frame = std::chrono::nanoseconds(8'333'333);

    static std::shared_ptr<InputCoalescer> make(platform::Runtime& runtime, Deliver deliver);
    InputCoalescer(Passkey, platform::Runtime& runtime, Deliver deliver);
    ~InputCoalescer();
    InputCoalescer(const InputCoalescer&) = delete;
    InputCoalescer& operator=(const InputCoalescer&) = delete;

    void push(const transport::InputEvent& event);
    // Forgets a waiting move (the tablet went away, or what it held was released).
    void clear();

    bool hasWaitingMove() const { return waiting_.has_value(); }

private:
    static bool isMove(const transport::InputEvent& event);
    void openFrame();
    void frameEnded();
    void deliverWaiting();

    platform::Runtime& runtime_;
    Deliver deliver_;
    std::optional<transport::InputEvent> waiting_;
    bool frameOpen_ = false;
    platform::TaskHandle frameEnd_;
};

} // namespace orvane
