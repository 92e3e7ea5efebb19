#pragma once

#include "Orvane/input/PenTabletSample.hpp"
#include "Orvane/shared/PrivacyAuthorization.hpp"
#include "Orvane/shared/TabletInput.hpp"
#include "OrvaneTransport/InputEvent.hpp"
#include "OrvaneTransport/WireEnums.hpp"
#include "Platform/events/EventPosting.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvane {

// Turns the tablet's touch and pen input into system input events on the display the tablet
// shows: pointer moves and drags, clicks counted into double clicks, right clicks, scrolling
// with its phases and momentum, zoom, and pen strokes with pressure, tilt and proximity.
//
// Main thread only. Nothing here fails loudly: input without permission, without a display,
// of an unknown kind or while paused is dropped, as is an event the system cannot make.
class InputInjector final : public TabletInput, public std::enable_shared_from_this<InputInjector> {
    struct Passkey {};

public:
    // The Accessibility permission: posting events needs it, and it is asked at every event so
    // that a grant takes effect without a new session.
    using Authorization = AccessibilityAuthorization;

    // A display's rectangle in global display coordinates (points).
    struct DisplayRect {
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
        friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
    };
    // The bounds of a display by its id; none once the display is gone.
    using DisplayBounds = std::function<std::optional<DisplayRect>(std::uint32_t)>;

    struct PenProximity {
        bool isInProximity = false; // the system has been told the pen is near
        bool isInContact = false;   // the pen touches
        // Uptime of the last pen event; zero when none.
        platform::ClockTime lastPenInputAt{0};
        friend bool operator==(const PenProximity&, const PenProximity&) = default;
    };

    struct InputState {
        std::uint8_t buttonsHeld = 0; // bit 0: the left button is down
        platform::EventPoint lastPoint;
        PenProximity penProximity;
        std::optional<PenTabletSample> lastPenSample;
        friend bool operator==(const InputState&, const InputState&) = default;
    };

    // Identifiers of the tablet's pen, the same in every tablet event so that the system sees
    // one pen on one tablet.
    static constexpr std::int64_t penDeviceID = 0x4F56;
    static constexpr std::int64_t penSystemTabletID = 0x4F57;
    static constexpr std::int64_t penVendorUniqueID = 0x4F560001;
    static constexpr std::int64_t penVendorPointerType = 0x802;
    static constexpr std::int64_t penCapabilityMask = 0x5C7;
    static constexpr std::int64_t penPointerType = 1;

    // A pen that neither touches nor moves leaves proximity after this long.
    static constexpr platform::Duration proximityTimeout = std::chrono::seconds(1);
    // A tablet silent this long while it holds a button or the pen down has gone (or hung):
    // what it holds is lifted, so that the user's own mouse is not stuck in a drag.
    static constexpr platform::Duration heldSilenceLimit = std::chrono::seconds(5);
    // How far apart (per axis, in points) two downs may be and still count as one series.
    static constexpr double clickSlop = 10;

    // Registers for application activations at once; `displayBounds` is asked at every event.
    static std::shared_ptr<InputInjector> make(platform::Runtime& runtime,
                                               std::shared_ptr<platform::EventPosting> poster,
                                               Authorization authorization,
                                               DisplayBounds displayBounds);
    InputInjector(Passkey, platform::Runtime& runtime,
                  std::shared_ptr<platform::EventPosting> poster, Authorization authorization,
                  DisplayBounds displayBounds);
    ~InputInjector() override;

    // Posts the system events of one input event.
    void inject(const transport::InputEvent& event) override;
    // Lifts a held button and ends pen proximity (posting only with the permission), then
    // clears the held-input state in every case.
    void releaseAll() override;
    // Anything from the tablet keeps held input held for another `heldSilenceLimit`.
    void noteTraffic() override;

    // Pauses do not nest: the first resume ends one.
    void pause() override;
    void resume() override;

    // The display input goes to; the stream host sets and clears it.
    void setActiveDisplayID(std::optional<std::uint32_t> displayID) override {
        activeDisplayID_ = displayID;
    }
    std::optional<std::uint32_t> activeDisplayID() const override { return activeDisplayID_; }

    const Authorization& authorization() const override { return authorization_; }
    const InputState& state() const { return state_; }
    bool isPaused() const { return isPaused_; }
    std::int64_t clickCount() const { return clickCount_; }

    // Where a normalised tablet point (0...1 on each axis) lands in a display's rectangle:
    // clamped into it, at most one point inside its right and bottom edges; fractions kept.
    static platform::EventPoint globalPoint(double x, double y, const DisplayRect& rect);

private:
    platform::ClockTime uptime() const;
    bool permitted() const;
    void post(const platform::PostedEvent& event);
    void postMouse(platform::MouseEventType type, platform::EventPoint point,
                   std::int64_t clickState = 0,
                   platform::MouseButton button = platform::MouseButton::left);
    void postPenMouse(platform::MouseEventType type, platform::EventPoint point,
                      std::int64_t clickState, const PenTabletSample& sample);
    void postProximity(bool enter, platform::EventPoint point);
    void postScroll(std::int16_t scrollY, std::int16_t scrollX, transport::ScrollPhase phase);
    void postZoom(const transport::InputEvent& event);
    void endProximity();
    void penPart(transport::InputKind kind, const transport::InputEvent& event,
                 platform::EventPoint point);
    void registerClick(platform::EventPoint point);
    void scheduleProximityCheck();
    void proximityCheckFired();
    void reenterProximity();
    bool holdsInput() const;
    void scheduleSilenceCheck();
    void silenceCheckFired();
    // Runs `fired` on this injector after `wait`, unless the task is cancelled or the injector
    // is gone by then.
    platform::TaskHandle startCheckAfter(platform::Duration wait, void (InputInjector::*fired)());

    platform::Runtime& runtime_;
    std::shared_ptr<platform::EventPosting> poster_;
    Authorization authorization_;
    DisplayBounds displayBounds_;

    InputState state_;
    bool isPaused_ = false;
    bool proximityCheckScheduled_ = false;
    std::optional<std::uint32_t> activeDisplayID_;
    std::int64_t clickCount_ = 1;
    // On the uptime clock, so that a step of the wall clock cannot merge or split clicks; none
    // before the first down.
    std::optional<platform::ClockTime> lastClickAt_;
    platform::EventPoint lastClickPoint_;

    platform::TaskHandle proximityCheck_;
    // Uptime of the last traffic from the tablet, while input is held.
    platform::ClockTime lastTrafficAt_{0};
    bool silenceCheckScheduled_ = false;
    platform::TaskHandle silenceCheck_;
    platform::NoticeSubscription activation_;
};

} // namespace orvane
