#include "Orvane/host/InputCoalescer.hpp"

#include "OrvaneTransport/WireEnums.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using transport::InputEvent;
using transport::InputKind;

InputEvent event(InputKind kind, std::uint16_t x) {
    InputEvent e;
    e.kind = transport::rawValue(kind);
    e.x = x;
    return e;
}

class InputCoalescerTest : public ::testing::Test {
protected:
    std::vector<std::string> delivered() const {
        std::vector<std::string> lines;
        for (const auto& e : events) {
            lines.push_back(std::to_string(e.kind) + "@" + std::to_string(e.x));
        }
        return lines;
    }

    platform::VirtualRuntime runtime;
    std::vector<InputEvent> events;
    std::shared_ptr<InputCoalescer> coalescer =
        InputCoalescer::make(runtime, [this](const InputEvent& e) { events.push_back(e); });
};

TEST_F(InputCoalescerTest, AFloodOfMovesBecomesOnePerFrameEndingWithTheLast) {
    // 20,000 moves in one second.
    for (std::uint16_t i = 1; i <= 20'000; ++i) {
        coalescer->push(event(InputKind::pointerMove, i));
        runtime.advance(50us);
    }
    runtime.advance(1s);
    EXPECT_LE(events.size(), 125u);
    EXPECT_GE(events.size(), 115u);
    EXPECT_EQ(events.front().x, 1);
    EXPECT_EQ(events.back().x, 20'000);
    EXPECT_EQ(runtime.pendingCount(), 0u);
}

TEST_F(InputCoalescerTest, OtherEventsKeepTheirPlaceAfterTheMovesBeforeThem) {
    using K = InputKind;
    coalescer->push(event(K::pointerMove, 1)); // at once: the frame was quiet
    coalescer->push(event(K::pointerMove, 2));
    coalescer->push(event(K::pointerMove, 3)); // stands for 2 as well
    coalescer->push(event(K::pointerDown, 3)); // the waiting move goes first
    coalescer->push(event(K::pointerMove, 4));
    coalescer->push(event(K::pointerMove, 5));
    coalescer->push(event(K::penHover, 6)); // another kind of move: 5 is delivered first
    coalescer->push(event(K::penHover, 7));
    EXPECT_THAT(delivered(), ::testing::ElementsAre("1@1", "1@3", "2@3", "1@5"));
    runtime.advance(InputCoalescer::frame);
    EXPECT_THAT(delivered(), ::testing::ElementsAre("1@1", "1@3", "2@3", "1@5", "10@7"));

    // A waiting move of a tablet that went away is forgotten.
    events.clear();
    runtime.advance(1s);
    coalescer->push(event(K::penMove, 8));
    coalescer->push(event(K::penMove, 9));
    coalescer->clear();
    runtime.advance(1s);
    EXPECT_THAT(delivered(), ::testing::ElementsAre("8@8"));
}

} // namespace
} // namespace orvane
