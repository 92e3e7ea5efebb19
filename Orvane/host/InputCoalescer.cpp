/*
 * Thins a stream of moves with a timer task and a single waiting slot. A move that finds no frame
 * open opens one and passes straight through, while moves during the frame overwrite the slot.
 * When the frame ends, a filled slot is delivered and opens another frame; an empty one leaves no
 * frame open.
 */
#include "Orvane/host/InputCoalescer.hpp"

#include "OrvaneTransport/WireEnums.hpp"

#include <utility>

namespace orvane {

using transport::InputKind;

std::shared_ptr<InputCoalescer> InputCoalescer::make(platform::Runtime& runtime, Deliver deliver) {
    return std::make_shared<InputCoalescer>(Passkey{}, runtime, std::move(deliver));
}

InputCoalescer::InputCoalescer(Passkey, platform::Runtime& runtime, Deliver deliver)
    : runtime_(runtime)
    , deliver_(std::move(deliver)) {}

InputCoalescer::~InputCoalescer() {
    frameEnd_.cancel();
}

bool InputCoalescer::isMove(const transport::InputEvent& event) {
    const auto kind = transport::inputKindFromRaw(event.kind);
    return kind == InputKind::pointerMove || kind == InputKind::penMove ||
           kind == InputKind::penHover;
}

void InputCoalescer::push(const transport::InputEvent& event) {
    runtime_.assertMainThread("InputCoalescer::push");
    if (!isMove(event)) {
        deliverWaiting();
        deliver_(event);
        return;
    }
    // With moves of one kind at 0, 2 and 5 ms, the first goes out at once, the second is
    // overwritten and the third goes out at about 8.3 ms.
    if (!frameOpen_) {
        openFrame();
        deliver_(event);
        return;
    }
    // A move of another kind (a hover after a finger's move) is its own step, not a newer place.
    if (waiting_ && waiting_->kind != event.kind) {
        deliverWaiting();
    }
    waiting_ = event;
}

void InputCoalescer::clear() {
    // The open frame keeps running, so a move pushed right after this still waits for its end.
    waiting_.reset();
}

void InputCoalescer::deliverWaiting() {
    // The slot is emptied before the call, so a push from inside deliver_ cannot send the same
    // move again.
    if (auto move = std::exchange(waiting_, std::nullopt)) {
        deliver_(*move);
    }
}

void InputCoalescer::openFrame() {
    frameOpen_ = true;
    frameEnd_ = runtime_.startTask([&rt = runtime_, weak = weak_from_this()](
                                       platform::CancellationToken token) -> QCoro::Task<void> {
        try {
            // Made before the co_await: g++ 12 destroys temporaries of a co_await twice.
            auto waiting = rt.sleep(frame, platform::Clock::media, token);
            co_await waiting;
        } catch (const platform::CancellationError&) {
            co_return;
        }
        if (auto self = weak.lock()) {
            self->frameEnded();
        }
    });
}

void InputCoalescer::frameEnded() {
    frameOpen_ = false;
    frameEnd_ = {};
    if (waiting_) {
        // The next frame starts with the move that waited.
        openFrame();
        deliverWaiting();
    }
}

} // namespace orvane
