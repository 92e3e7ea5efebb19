#pragma once

// Event posting on an X server. Pointer moves, buttons and wheel clicks go through XTest, as
// if the user's own mouse made them. Pixel scrolls are smooth through a uinput wheel where one
// could be made, otherwise accumulated into wheel clicks; either way the clicks an event and a
// short time can make are bounded (WheelClickBudget). Pen events go to a uinput pen
// (pressure, tilt, proximity) where one could be made, otherwise they move and press the
// pointer like a mouse. Zoom gestures have no X form and are dropped. Main thread only.
//
// Global points are root window pixels less `originInRoot` (where the main display's top left
// lies in the root window).

#include "Platform/displays/X11Connection.hpp"
#include "Platform/events/EventPosting.hpp"
#include "Platform/events/UinputDevice.hpp"
#include "Platform/events/WheelClickBudget.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/Log.hpp"

#include <functional>
#include <memory>
#include <string>

namespace orvane::platform {

class X11EventPoster final : public EventPosting {
public:
    // Scroll distance of one wheel click, in points.
    static constexpr std::int32_t pixelsPerWheelClick = 40;
    // The X desktops' usual setting; X itself keeps none.
    static constexpr Duration defaultDoubleClickInterval = std::chrono::milliseconds(400);

    struct Devices {
        std::unique_ptr<UinputPen> pen;
        std::unique_ptr<UinputScrollWheel> wheel;
    };

    // Opens `displayName` (empty: $DISPLAY) and, where /dev/uinput is writable, the pen and the
    // wheel; logs once which input paths it uses. Null when the server cannot be opened or
    // lacks XTest; `why` then says so.
    // Without XTest the host may not post events: the Accessibility permission is refused
    // with `why`. `originInRoot` as for the constructor (the display services' originInRoot).
    static std::unique_ptr<X11EventPoster> open(Runtime& runtime, const std::string& displayName,
                                                std::function<EventPoint()> originInRoot = {},
                                                std::string* why = nullptr);

    X11EventPoster(Runtime& runtime, std::unique_ptr<X11Connection> connection, Devices devices,
                   std::function<EventPoint()> originInRoot = {});
    ~X11EventPoster() override;
    X11EventPoster(const X11EventPoster&) = delete;
    X11EventPoster& operator=(const X11EventPoster&) = delete;

    void post(const PostedEvent& event) override;
    Duration doubleClickInterval() const override { return defaultDoubleClickInterval; }
    // Follows the window manager's _NET_ACTIVE_WINDOW.
    NoticeSubscription observeApplicationActivation(std::function<void()> handler) override;

private:
    class ActivationWatcher;

    void postOne(const MouseEvent& event);
    void postOne(const ScrollEvent& event);
    void postOne(const GestureEvent& event);
    void postOne(const ProximityEvent& event);
    std::pair<std::int32_t, std::int32_t> rootPoint(EventPoint point) const;
    // A root window pixel in the pen's tablet units.
    std::pair<std::int32_t, std::int32_t> penUnits(std::int32_t x, std::int32_t y) const;
    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
    void clicks(std::int32_t count, std::uint8_t positive, std::uint8_t negative);

    Runtime& runtime_;
    std::unique_ptr<X11Connection> connection_;
    Devices devices_;
    std::function<EventPoint()> originInRoot_;
    Logger log_{"Input"};
    std::int32_t pendingVertical_ = 0;
    std::int32_t pendingHorizontal_ = 0;
    WheelClickBudget verticalBudget_;
    WheelClickBudget horizontalBudget_;
    bool gestureNoted_ = false;
    std::shared_ptr<ActivationWatcher> watcher_;
};

} // namespace orvane::platform
