#pragma once

// The display services: the computer's displays, their modes, origins, rotation and mirroring,
// configuration transactions, the virtual display class, the screen-parameters notice, the
// screen list and the pointer. One interface, at the level of the calls the display code makes;
// the simulated display server implements it for tests, an X server implementation for real
// screens. Test hooks belong on an implementation's own class, never here.
//
// Every call runs on the main thread. Coordinates are global points: the origin at the top left
// of the main display, y growing downwards.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {

using DisplayID = std::uint32_t;

// What a display call answers. `success` is 0; the other values are the platform's error codes,
// logged as numbers.
enum class DisplayError : std::int32_t {
    success = 0,
    failure = 1000,
    illegalArgument = 1001,
    invalidConnection = 1002,
    invalidContext = 1003,
    cannotComplete = 1004,
    rangeCheck = 1007,
    noneAvailable = 1011,
};

constexpr std::int32_t errorCode(DisplayError error) noexcept {
    return static_cast<std::int32_t>(error);
}

struct DisplayPoint {
    double x = 0;
    double y = 0;
    bool operator==(const DisplayPoint&) const = default;
};

struct DisplayRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const DisplayRect&) const = default;
};

// One mode a display offers. Width and height are in points, the pixel sides in pixels (twice
// the points for a HiDPI mode). `modeID` names the mode within its display.
struct DisplayMode {
    std::uint32_t modeID = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    double refreshRate = 0;
    bool usableForDesktop = true;
    bool operator==(const DisplayMode&) const = default;
};

struct DisplaySizeMillimetres {
    double width = 0;
    double height = 0;
    bool operator==(const DisplaySizeMillimetres&) const = default;
};

// The signature of the two display lists: called with capacity 0 (and no buffer) it reports the
// count; called with a buffer it fills at most `capacity` ids and reports how many it filled.
using DisplayListCall =
    std::function<DisplayError(std::uint32_t capacity, DisplayID* ids, std::uint32_t* count)>;

// An open configuration transaction. Completing or cancelling consumes it, whatever the result.
struct ConfigurationRef {
    std::uint64_t serial = 0;
    bool operator==(const ConfigurationRef&) const = default;
};

enum class ConfigureOption { forAppOnly, forSession, permanently };

struct BeginConfigurationResult {
    DisplayError error = DisplayError::success;
    // Absent on an error, and also when the platform hands out no configuration.
    std::optional<ConfigurationRef> configuration;
};

// The descriptor of a virtual display, made anew for each creation.
struct VirtualDisplayDescriptor {
    std::string name;
    std::uint32_t maxPixelsWide = 0;
    std::uint32_t maxPixelsHigh = 0;
    DisplaySizeMillimetres sizeInMillimetres;
    std::uint32_t productID = 0;
    std::uint32_t vendorID = 0;
    std::uint32_t serialNumber = 0;
    // The label of the serial queue handed to the platform for its own callbacks.
    std::string queueLabel;
    // Called by the platform when it ends the display on its own.
    std::function<void()> terminationHandler;
};

struct VirtualDisplayModeSpec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double refreshRate = 0;
    bool operator==(const VirtualDisplayModeSpec&) const = default;
};

struct VirtualDisplaySettings {
    bool hiDPI = false;
    std::vector<VirtualDisplayModeSpec> modes;
};

// A virtual display object. The display exists as long as the object does: destroying it
// releases the display, which the platform then removes.
class VirtualDisplay {
public:
    virtual ~VirtualDisplay() = default;
    // The display's id; 0 while the platform has given it none.
    virtual DisplayID displayID() const = 0;
    // Offers the settings' modes; false when the platform refuses them.
    virtual bool applySettings(const VirtualDisplaySettings& settings) = 0;
    // Brings the windows on the display to the main screen, as its removal would, while the
    // display itself stays: for when no device shows it any more.
    virtual void moveWindowsToMainScreen() = 0;
};

// One entry of the screen list. `screenNumber` is the display id under the screen's
// "NSScreenNumber" key, absent when the entry carries none.
struct ScreenEntry {
    std::optional<std::uint32_t> screenNumber;
    std::string localizedName;
    bool operator==(const ScreenEntry&) const = default;
};

using ScreenObserverID = std::uint64_t;

class DisplayServices {
public:
    virtual ~DisplayServices() = default;

    // ---- Lists and properties. Unknown ids answer as the platform does: a zero rect, no
    // modes, no current mode, rotation 0, mirroring nothing, no UUID, false.
    virtual DisplayError activeDisplayList(std::uint32_t capacity, DisplayID* ids,
                                           std::uint32_t* count) = 0;
    virtual DisplayError onlineDisplayList(std::uint32_t capacity, DisplayID* ids,
                                           std::uint32_t* count) = 0;
    virtual DisplayID mainDisplay() const = 0;
    virtual DisplayRect bounds(DisplayID display) const = 0;
    // Every mode in the platform's order; the low-resolution duplicates of HiDPI modes only
    // when asked for.
    virtual std::vector<DisplayMode> allModes(DisplayID display,
                                              bool includeLowResolutionDuplicates) const = 0;
    // The mode's own sides, as listed, also on a rotated display: at 90 and 270 degrees the
    // bounds, not the mode, have their width and height swapped.
    virtual std::optional<DisplayMode> currentMode(DisplayID display) const = 0;
    // Degrees as the platform reports them (not necessarily whole).
    virtual double rotation(DisplayID display) const = 0;
    // The display this one mirrors, 0 when it mirrors nothing.
    virtual DisplayID mirrorsDisplay(DisplayID display) const = 0;
    virtual bool isInMirrorSet(DisplayID display) const = 0;
    virtual bool isMain(DisplayID display) const = 0;
    virtual bool isBuiltin(DisplayID display) const = 0;
    virtual DisplaySizeMillimetres screenSize(DisplayID display) const = 0;
    // The display's UUID in its text form.
    virtual std::optional<std::string> uuid(DisplayID display) const = 0;

    // ---- Configuration transactions.
    virtual BeginConfigurationResult beginConfiguration() = 0;
    virtual DisplayError configureMode(ConfigurationRef configuration, DisplayID display,
                                       const DisplayMode& mode) = 0;
    virtual DisplayError configureOrigin(ConfigurationRef configuration, DisplayID display,
                                         std::int32_t x, std::int32_t y) = 0;
    // `master` 0 ends the display's mirroring.
    virtual DisplayError configureMirror(ConfigurationRef configuration, DisplayID display,
                                         DisplayID master) = 0;
    virtual DisplayError cancelConfiguration(ConfigurationRef configuration) = 0;
    virtual DisplayError completeConfiguration(ConfigurationRef configuration,
                                               ConfigureOption option) = 0;

    // ---- The virtual display class.
    virtual bool virtualDisplayClassPresent() const = 0;
    // Null when the platform cannot make the object.
    virtual std::unique_ptr<VirtualDisplay>
    makeVirtualDisplay(const VirtualDisplayDescriptor& descriptor) = 0;

    // ---- The screen-parameters notice: delivered to every observer as a posted main-queue
    // job, never inline.
    virtual ScreenObserverID addScreenParametersObserver(std::function<void()> observer) = 0;
    virtual void removeScreenParametersObserver(ScreenObserverID observer) = 0;

    // ---- The screen list, in the platform's order.
    virtual std::vector<ScreenEntry> screens() const = 0;

    // ---- The pointer.
    // Bit set of the mouse buttons held now (bit 0 left, bit 1 right, bit 2 middle, ...).
    virtual std::uint32_t pressedMouseButtons() const = 0;
    // Absent when the platform cannot tell.
    virtual std::optional<DisplayPoint> pointerLocation() const = 0;
    virtual DisplayError warpPointer(DisplayPoint point) = 0;
    virtual DisplayError associateMouseAndCursor(bool connected) = 0;
};

} // namespace orvane::platform
