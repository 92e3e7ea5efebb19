/*
 * Creates virtual input devices through Linux uinput: a pen with absolute axes and a scroll wheel.
 * Both talk to a UinputChannel, which KernelUinput implements over /dev/uinput, and both follow
 * the same order: declare event types and codes, describe the device, create it, then write. Each
 * write is one frame of events closed by SYN_REPORT. The pen remembers whether its tip is down and
 * the wheel remembers partial clicks, so frames depend on those sent before.
 */
#include "Platform/events/UinputDevice.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace orvane::platform {

namespace {

// Owns the descriptor from construction and closes it at the end, whether or not a device was ever
// created on it.
class KernelUinput final : public UinputChannel {
public:
    explicit KernelUinput(int fd)
        : fd_(fd) {}
    ~KernelUinput() override {
        // A setup that failed before UI_DEV_CREATE has no device to destroy.
        if (created_) {
            ::ioctl(fd_, UI_DEV_DESTROY);
        }
        ::close(fd_);
    }
    bool enable(unsigned long request, int code) override {
        return ::ioctl(fd_, request, code) == 0;
    }
    bool setupAxis(const uinput_abs_setup& axis) override {
        return ::ioctl(fd_, UI_ABS_SETUP, &axis) == 0;
    }
    bool setupDevice(const uinput_setup& device) override {
        return ::ioctl(fd_, UI_DEV_SETUP, &device) == 0;
    }
    bool createDevice() override {
        created_ = ::ioctl(fd_, UI_DEV_CREATE) == 0;
        return created_;
    }
    bool write(const std::vector<input_event>& events) override {
        const auto bytes = events.size() * sizeof(input_event);
        // A short write counts as a failure too, as part of the frame would be missing.
        return ::write(fd_, events.data(), bytes) == static_cast<ssize_t>(bytes);
    }

private:
    int fd_;
    bool created_ = false;
};

// The timestamp stays zero; the kernel does not use the one written to uinput.
input_event event(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event result{};
    result.type = type;
    result.code = code;
    result.value = value;
    return result;
}

uinput_setup deviceSetup(const char* name, std::uint16_t product) {
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    // The pen identifiers' vendor, 0x4F56.
    setup.id.vendor = 0x4F56;
    setup.id.product = product;
    setup.id.version = 1;
    // Copies at most one byte less than the field holds; the structure was zeroed, so even a name
    // that is too long stays terminated.
    std::strncpy(setup.name, name, UINPUT_MAX_NAME_SIZE - 1);
    return setup;
}

// Fuzz and flat stay zero, so the kernel neither filters small changes nor reports a dead zone. A
// resolution of 0 means that none is stated.
uinput_abs_setup axis(std::uint16_t code, std::int32_t minimum, std::int32_t maximum,
                      std::int32_t resolution = 0) {
    uinput_abs_setup setup{};
    setup.code = code;
    setup.absinfo.minimum = minimum;
    setup.absinfo.maximum = maximum;
    setup.absinfo.resolution = resolution;
    return setup;
}

} // namespace

std::unique_ptr<UinputChannel> openKernelUinput(std::string* why) {
    // Close-on-exec keeps child processes from inheriting the descriptor, which would hold the
    // device open after this process closes its own.
    const int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (why != nullptr) {
            *why = std::string("/dev/uinput: ") + std::strerror(errno);
        }
        return nullptr;
    }
    return std::make_unique<KernelUinput>(fd);
}

std::unique_ptr<UinputPen> UinputPen::create(std::unique_ptr<UinputChannel> channel) {
    if (!channel) {
        return nullptr;
    }
    auto& c = *channel;
    // Everything the pen will send must be declared before createDevice(): the kernel drops events
    // whose codes the device did not announce. The chain stops at the first refusal, and `ok`
    // carries that through the steps below.
    bool ok = c.enable(UI_SET_EVBIT, EV_KEY) && c.enable(UI_SET_EVBIT, EV_ABS) &&
              c.enable(UI_SET_EVBIT, EV_SYN) && c.enable(UI_SET_KEYBIT, BTN_TOOL_PEN) &&
              c.enable(UI_SET_KEYBIT, BTN_TOUCH) && c.enable(UI_SET_KEYBIT, BTN_STYLUS) &&
              c.enable(UI_SET_PROPBIT, INPUT_PROP_DIRECT);
    for (const auto code : {ABS_X, ABS_Y, ABS_PRESSURE, ABS_TILT_X, ABS_TILT_Y}) {
        ok = ok && c.enable(UI_SET_ABSBIT, code);
    }
    ok = ok && c.setupAxis(axis(ABS_X, 0, axisMaximum)) &&
         c.setupAxis(axis(ABS_Y, 0, axisMaximum)) &&
         c.setupAxis(axis(ABS_PRESSURE, 0, pressureMaximum)) &&
         c.setupAxis(axis(ABS_TILT_X, -tiltDegrees, tiltDegrees)) &&
         c.setupAxis(axis(ABS_TILT_Y, -tiltDegrees, tiltDegrees)) &&
         c.setupDevice(deviceSetup("Orvane tablet pen", 0x0001)) && c.createDevice();
    if (!ok) {
        // The channel goes with this return, which for the kernel's one closes the descriptor.
        return nullptr;
    }
    return std::unique_ptr<UinputPen>(new UinputPen(std::move(channel)));
}

// Entering reports the position in the same frame as the tool, so a reader learns of the pen and
// its place together. Leaving ignores x and y.
bool UinputPen::proximity(bool entering, std::int32_t x, std::int32_t y) {
    std::vector<input_event> events;
    if (entering) {
        events = {event(EV_ABS, ABS_X, x), event(EV_ABS, ABS_Y, y), event(EV_KEY, BTN_TOOL_PEN, 1)};
    } else {
        // A pen that leaves while pressed is lifted first; otherwise readers would be left with a
        // tip that is still down.
        if (touching_) {
            events.push_back(event(EV_KEY, BTN_TOUCH, 0));
            events.push_back(event(EV_ABS, ABS_PRESSURE, 0));
            touching_ = false;
        }
        events.push_back(event(EV_KEY, BTN_TOOL_PEN, 0));
    }
    events.push_back(event(EV_SYN, SYN_REPORT, 0));
    return channel_->write(events);
}

bool UinputPen::point(std::int32_t x, std::int32_t y, double pressure, double tiltX, double tiltY,
                      bool touching) {
    const auto scaled = [](double value, double limit, int maximum) {
        // Clamped before it is scaled, then rounded to the nearest unit: with a limit of 1 and a
        // maximum of 60, 0.5 gives 30 and -1.5 gives -60.
        return static_cast<std::int32_t>(std::lround(std::clamp(value, -limit, limit) * maximum));
    };
    // A hovering pen reports zero pressure whatever the caller passed.
    std::vector<input_event> events{
        event(EV_ABS, ABS_X, x),
        event(EV_ABS, ABS_Y, y),
        event(EV_ABS, ABS_PRESSURE, touching ? scaled(pressure, 1.0, pressureMaximum) : 0),
        event(EV_ABS, ABS_TILT_X, scaled(tiltX, 1.0, tiltDegrees)),
        event(EV_ABS, ABS_TILT_Y, scaled(tiltY, 1.0, tiltDegrees)),
    };
    // The tip is sent only when it changes: calls with touching false, true, true, false send a
    // press in the second frame and a release in the fourth.
    if (touching != touching_) {
        events.push_back(event(EV_KEY, BTN_TOUCH, touching ? 1 : 0));
        touching_ = touching;
    }
    events.push_back(event(EV_SYN, SYN_REPORT, 0));
    return channel_->write(events);
}

std::unique_ptr<UinputScrollWheel>
UinputScrollWheel::create(std::unique_ptr<UinputChannel> channel) {
    if (!channel) {
        return nullptr;
    }
    auto& c = *channel;
    // Both the high-resolution and the legacy wheel codes are declared, since scroll() sends both
    // kinds.
    const bool ok = c.enable(UI_SET_EVBIT, EV_REL) && c.enable(UI_SET_EVBIT, EV_SYN) &&
                    c.enable(UI_SET_EVBIT, EV_KEY) && c.enable(UI_SET_KEYBIT, BTN_LEFT) &&
                    c.enable(UI_SET_RELBIT, REL_WHEEL) && c.enable(UI_SET_RELBIT, REL_HWHEEL) &&
                    c.enable(UI_SET_RELBIT, REL_WHEEL_HI_RES) &&
                    c.enable(UI_SET_RELBIT, REL_HWHEEL_HI_RES) &&
                    c.setupDevice(deviceSetup("Orvane tablet scroll", 0x0002)) && c.createDevice();
    if (!ok) {
        return nullptr;
    }
    return std::unique_ptr<UinputScrollWheel>(new UinputScrollWheel(std::move(channel)));
}

bool UinputScrollWheel::scroll(std::int32_t vertical, std::int32_t horizontal) {
    // No movement needs no frame, and the partial clicks kept so far stay.
    if (vertical == 0 && horizontal == 0) {
        return true;
    }
    std::vector<input_event> events;
    // Older clients read only the legacy wheels: a click for every 120 units, the rest kept.
    pendingVertical_ += vertical;
    pendingHorizontal_ += horizontal;
    // Division drops the fraction towards zero, so both directions behave alike. Two scrolls of 80
    // give no click and then one, with 40 kept; a single -130 gives -1 and keeps -10. A turn back
    // cancels what was kept: 80 and then -80 never clicks.
    const std::int32_t verticalClicks = pendingVertical_ / unitsPerClick;
    const std::int32_t horizontalClicks = pendingHorizontal_ / unitsPerClick;
    pendingVertical_ -= verticalClicks * unitsPerClick;
    pendingHorizontal_ -= horizontalClicks * unitsPerClick;
    // The high-resolution wheels carry the full amount at once, even when no legacy click is due
    // yet.
    if (vertical != 0) {
        events.push_back(event(EV_REL, REL_WHEEL_HI_RES, vertical));
    }
    if (horizontal != 0) {
        events.push_back(event(EV_REL, REL_HWHEEL_HI_RES, horizontal));
    }
    if (verticalClicks != 0) {
        events.push_back(event(EV_REL, REL_WHEEL, verticalClicks));
    }
    if (horizontalClicks != 0) {
        events.push_back(event(EV_REL, REL_HWHEEL, horizontalClicks));
    }
    events.push_back(event(EV_SYN, SYN_REPORT, 0));
    return channel_->write(events);
}

} // namespace orvane::platform
