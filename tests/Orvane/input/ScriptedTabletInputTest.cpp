// Input as it arrives from the tablet: the reference tablet's script steps, framed by the wire
// codec into one byte stream, decoded frame by frame as the stream server does, and injected at
// the script's times over the simulated poster.
#include "OrvaneTransport/FrameCodec.hpp"
#include "tests/Orvane/input/InjectorFixture.hpp"
#include "tools/tablet/TabletScript.hpp"

#include <gmock/gmock.h>

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

class ScriptedTabletInput : public InjectorFixture {
protected:
    // Runs the script's input steps; returns the events posted by each, in order.
    void play(const std::string& script) {
        std::vector<std::uint8_t> stream;
        std::vector<std::chrono::milliseconds> times;
        for (const auto& step : tablet::parseScript(script)) {
            if (const auto* input = std::get_if<tablet::SendInput>(&step.action)) {
                const auto frame = transport::FrameCodec::encode(transport::Message{input->event});
                stream.insert(stream.end(), frame.begin(), frame.end());
                times.push_back(step.at);
            }
        }
        std::int64_t offset = 0;
        auto started = runtime.now(platform::Clock::media);
        for (const auto at : times) {
            const auto decoded = transport::FrameCodec::decode(stream, offset);
            offset += decoded.bytesConsumed;
            runtime.advance(started + at - runtime.now(platform::Clock::media));
            injector->inject(std::get<transport::InputEvent>(decoded.message));
        }
        EXPECT_EQ(offset, static_cast<std::int64_t>(stream.size()));
    }

    std::size_t countOf(platform::MouseEventType type) const {
        std::size_t count = 0;
        for (const auto& event : poster->journal()) {
            if (const auto* m = std::get_if<MouseEvent>(&event); m && m->type == type) {
                ++count;
            }
        }
        return count;
    }
};

TEST_F(ScriptedTabletInput, ADoubleTapThenADragLeavesThePointerWhereTheDragEnds) {
    std::vector<std::int64_t> clickStates;
    poster->setObserver([&](const PostedEvent& event) {
        if (const auto* m = std::get_if<MouseEvent>(&event);
            m && m->type == MouseEventType::leftMouseDown) {
            clickStates.push_back(m->clickState);
        }
    });
    play("at 0 pointerMove 0 0\n"
         "at 10 pointerDown 32768 16384\n"
         "at 60 pointerUp 32768 16384\n"
         "at 200 pointerDown 32800 16400\n"
         "at 250 pointerUp 32800 16400\n"
         "at 1000 pointerDown 16384 16384\n"
         "at 1016 pointerMove 30000 30000\n"
         "at 1032 pointerMove 49151 49151\n"
         "at 1048 pointerUp 49151 49151\n");
    EXPECT_EQ(clickStates, (std::vector<std::int64_t>{1, 2, 1}));
    EXPECT_EQ(countOf(MouseEventType::leftMouseDragged), 2U);
    // 49151 / 65535 of the 1280 × 800 display at (1920, 0).
    const EventPoint end = poster->pointerLocation();
    EXPECT_NEAR(end.x, 1920 + 960, 0.01);
    EXPECT_NEAR(end.y, 600, 0.01);
    EXPECT_EQ(poster->pressedButtons(), 0U);
}

TEST_F(ScriptedTabletInput, APenStrokeEndsAtItsLastPointAndThePenLeavesASecondLater) {
    // Steps: KIND X Y [PRESSURE [TILTX [TILTY [SCROLLX [SCROLLY [BUTTONS]]]]]].
    play("at 0 penHover 6553 6553 0 0 0\n"
         "at 20 penDown 6553 6553 30000 1500 -1500\n"
         "at 40 penMove 13107 9830 45000 1500 -1500\n"
         "at 60 penMove 65535 65535 50000 1500 -1500\n"
         "at 80 penUp 65535 65535 0 0 0\n"
         "at 100 scroll 32768 32768 0 0 0 -40 120 1\n");
    // The scroll ended the pen's proximity at the pen's last point, the display's far corner.
    const auto& journal = poster->journal();
    ASSERT_GE(journal.size(), 3U);
    EXPECT_EQ(journal.at(journal.size() - 3), PostedEvent{proximity(false, EventPoint{3199, 799})});
    EXPECT_EQ(poster->pointerLocation(), pointOf(32768, 32768));
    EXPECT_EQ(journal.back(),
              (PostedEvent{platform::ScrollEvent{.wheel1 = 120,
                                                 .wheel2 = -40,
                                                 .scrollPhase = platform::ScrollEventPhase::began,
                                                 .pointDeltaAxis1 = 120,
                                                 .pointDeltaAxis2 = -40}}));

    // A hover alone times out on its own.
    poster->clearJournal();
    play("at 0 penHover 20000 20000");
    runtime.advance(1s);
    EXPECT_EQ(poster->journal().back(), PostedEvent{proximity(false, pointOf(20000, 20000))});
}

} // namespace
} // namespace orvane::testing
