#pragma once

// Virtual input devices through uinput, for what XTest cannot say: a pen with pressure, tilt
// and proximity, and smooth (high-resolution) scrolling. The X server picks such devices up by
// hotplug like a real tablet or mouse. The device node is behind a small channel interface so
// that the exact bytes can be checked against a recorder on machines without uinput.

#include <cstdint>
#include <linux/uinput.h>
#include <memory>
#include <string>
#include <vector>

namespace orvane::platform {

// What a uinput device node takes: configuration requests, then input events.
class UinputChannel {
public:
    virtual ~UinputChannel() = default;
    // UI_SET_EVBIT, UI_SET_KEYBIT, UI_SET_ABSBIT, UI_SET_RELBIT, UI_SET_PROPBIT with a code.
    virtual bool enable(unsigned long request, int code) = 0;
    virtual bool setupAxis(const uinput_abs_setup& axis) = 0;
    virtual bool setupDevice(const uinput_setup& device) = 0;
    virtual bool createDevice() = 0;
    virtual bool write(const std::vector<input_event>& events) = 0;
};

// /dev/uinput. Null when it cannot be opened for writing; `why` then says so.
std::unique_ptr<UinputChannel> openKernelUinput(std::string* why = nullptr);

// A pen on a tablet that covers the whole screen. Positions are in tablet units, 0 to
// `axisMaximum` across the screen, so that they stay right when the screen grows (the server
// maps the tablet onto the whole screen as it is now); pressure 0 to 1, tilt −1 to 1 on each
// axis (±1 is 60°, the tablet's range).
class UinputPen {
public:
    static constexpr int axisMaximum = 32767;
    static constexpr int pressureMaximum = 4095;
    static constexpr int tiltDegrees = 60;

    // Null when the device cannot be made.
    static std::unique_ptr<UinputPen> create(std::unique_ptr<UinputChannel> channel);

    // The pen enters or leaves the tablet's proximity at a point.
    bool proximity(bool entering, std::int32_t x, std::int32_t y);
    // The pen at a point, touching or hovering.
    bool point(std::int32_t x, std::int32_t y, double pressure, double tiltX, double tiltY,
               bool touching);

private:
    explicit UinputPen(std::unique_ptr<UinputChannel> channel)
        : channel_(std::move(channel)) {}

    std::unique_ptr<UinputChannel> channel_;
    bool touching_ = false;
};

// A wheel mouse with high-resolution wheels: 120 units are one click.
class UinputScrollWheel {
public:
    static constexpr int unitsPerClick = 120;

    static std::unique_ptr<UinputScrollWheel> create(std::unique_ptr<UinputChannel> channel);

    // High-resolution units (positive: up, right); the legacy clicks follow from their sum.
    bool scroll(std::int32_t vertical, std::int32_t horizontal);

private:
    explicit UinputScrollWheel(std::unique_ptr<UinputChannel> channel)
        : channel_(std::move(channel)) {}

    std::unique_ptr<UinputChannel> channel_;
    std::int32_t pendingVertical_ = 0;
    std::int32_t pendingHorizontal_ = 0;
};

} // namespace orvane::platform
