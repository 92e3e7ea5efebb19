#pragma once

// The display services on an X server, over RandR. A display is a RandR output driven by a
// CRTC; its id is the output's XID. Global points are root window pixels less the main
// (primary) display's origin, so that the main display's top left is (0, 0). X has no point
// scale: modes are listed with their pixel sizes as their point sizes.
//
// A virtual display is a spare output (the dummy driver's, a driver's virtual heads, any
// disconnected connector) given its own modes (CVT reduced-blanking timings) and a free CRTC,
// placed flush right of the others. Each step of making it is undone when a later one fails.
// Where no spare output is left (Xvfb, every head in use) the display is a RandR 1.5 monitor
// over an enlarged screen instead: a rectangle of the root window with a name, which Xinerama
// window managers and Qt 6 honour but GTK, Qt 5 and the GNOME and KDE desktops do not. Its id
// is an XID of our own; its modes are the ones it was given, a mode change resizes the monitor.
// What the host makes is marked (an output property, mode and monitor names of its own), and a
// host that starts while no other runs on the server takes away what a killed one left. An
// output keeps its mark once let go: the dummy driver reports an output connected for good once
// it has been driven, and the mark tells every later host that it is spare.
// Configuration transactions are applied under a server grab. When the server goes away,
// observers get a notice, every display is gone (the lists answer invalidConnection), each
// virtual display's termination handler is called, and letting go of a display does nothing. The
// screen-parameters notice follows RRScreenChangeNotify and RandR notifies, so edits made with
// xrandr or the desktop's settings reach observers like the host's own.

#include "Platform/displays/DisplayServices.hpp"
#include "Platform/displays/WindowFollowing.hpp"
#include "Platform/displays/X11Connection.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/Log.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvane::platform {

class X11DisplayServices final : public DisplayServices {
public:
    // Null when the server cannot be opened or has no RandR 1.3; `why` then says so.
    static std::unique_ptr<X11DisplayServices>
    open(Runtime& runtime, const std::string& displayName, std::string* why = nullptr);
    ~X11DisplayServices() override;
    X11DisplayServices(const X11DisplayServices&) = delete;
    X11DisplayServices& operator=(const X11DisplayServices&) = delete;

    DisplayError activeDisplayList(std::uint32_t capacity, DisplayID* ids,
                                   std::uint32_t* count) override;
    DisplayError onlineDisplayList(std::uint32_t capacity, DisplayID* ids,
                                   std::uint32_t* count) override;
    DisplayID mainDisplay() const override;
    DisplayRect bounds(DisplayID display) const override;
    std::vector<DisplayMode> allModes(DisplayID display,
                                      bool includeLowResolutionDuplicates) const override;
    std::optional<DisplayMode> currentMode(DisplayID display) const override;
    double rotation(DisplayID display) const override;
    DisplayID mirrorsDisplay(DisplayID display) const override;
    bool isInMirrorSet(DisplayID display) const override;
    bool isMain(DisplayID display) const override;
    bool isBuiltin(DisplayID display) const override;
    DisplaySizeMillimetres screenSize(DisplayID display) const override;
    std::optional<std::string> uuid(DisplayID display) const override;

    BeginConfigurationResult beginConfiguration() override;
    DisplayError configureMode(ConfigurationRef configuration, DisplayID display,
                               const DisplayMode& mode) override;
    DisplayError configureOrigin(ConfigurationRef configuration, DisplayID display, std::int32_t x,
                                 std::int32_t y) override;
    DisplayError configureMirror(ConfigurationRef configuration, DisplayID display,
                                 DisplayID master) override;
    DisplayError cancelConfiguration(ConfigurationRef configuration) override;
    DisplayError completeConfiguration(ConfigurationRef configuration,
                                       ConfigureOption option) override;

    bool virtualDisplayClassPresent() const override { return true; }
    std::unique_ptr<VirtualDisplay>
    makeVirtualDisplay(const VirtualDisplayDescriptor& descriptor) override;

    ScreenObserverID addScreenParametersObserver(std::function<void()> observer) override;
    void removeScreenParametersObserver(ScreenObserverID observer) override;

    std::vector<ScreenEntry> screens() const override;

    std::uint32_t pressedMouseButtons() const override;
    std::optional<DisplayPoint> pointerLocation() const override;
    DisplayError warpPointer(DisplayPoint point) override;
    DisplayError associateMouseAndCursor(bool connected) override;

    // Where global (0, 0) lies in the root window: the main display's origin.
    DisplayPoint originInRoot() const;

    // The last error of a virtual display's creation, for its log line.
    DisplayError lastVirtualDisplayError() const { return lastVirtualError_; }

    struct Snapshot;
    // Pixels per millimetre across and down.
    struct Density {
        double x = 0;
        double y = 0;
    };

private:
    class Virtual;
    class Watcher;
    friend class Virtual;
    struct Pending;

    X11DisplayServices(Runtime& runtime, std::unique_ptr<X11Connection> connection);
    // The server's state as it is now.
    Snapshot read() const;
    // The state for queries: the one read last, while the server announced no change since
    // and we changed nothing.
    const Snapshot& view() const;
    // Changing the server or our displays forgets the state read last.
    struct Forget {
        const X11DisplayServices& services;
        ~Forget();
    };
    // The server went away: logs it and ends every virtual display.
    void serverLost();
    // Takes away the displays, modes and monitors a host that is gone left on the server, and
    // lets go of the buttons it held.
    void reclaimLeftovers();
    void releaseHeldButtons();
    DisplayError list(bool activeOnly, std::uint32_t capacity, DisplayID* ids,
                      std::uint32_t* count) const;
    // Virtual displays.
    DisplayError enable(DisplayID output, const VirtualDisplaySettings& settings);
    void release(DisplayID output);
    // Every display keeps its windows, as WindowFollowing places them: what lies on each display
    // is noted before a change of our own (a transaction, a virtual display let go), and moved
    // after it. The root window has no negative coordinates, so a change that places a display
    // left of or above the computer's own screens shifts them in it (and the release of that
    // display shifts them back): their windows and the pointer move by the same amount as their
    // screen. The windows on a virtual display go with it, whole on it, and come to the main
    // screen when it goes. Windows move through the window manager (EWMH) where one runs.
    // Absolute places, so a window manager that kept a window with its screen already sees a
    // request for where the window is. Under the server grab. Edits made elsewhere (xrandr) move
    // no window: by the time they are noticed, what lay on a display is no longer known.
    struct ScreenContents {
        struct Item {
            xcb_window_t id = XCB_NONE;
            // A window manager's client: moved through it.
            bool managed = false;
            // In the root window: the top left of a client's frame (where its window manager's
            // decorations begin), of an unmanaged window's border, the pointer.
            std::int32_t x = 0;
            std::int32_t y = 0;
            // The size of its frame, border and decorations included.
            std::int32_t width = 1;
            std::int32_t height = 1;
            // A client that places itself by its inside (static gravity, as Qt's windows do):
            // where that inside lies from the frame's top left. It is moved by its inside, as it
            // asks to be; moved by its frame, its next resize puts it off by its decorations.
            std::optional<std::pair<std::int32_t, std::int32_t>> inside;
        };
        std::vector<Item> windows;
        // Only while it is on one of the computer's screens: the one that shows it.
        std::optional<Item> pointer;
        std::uint32_t pointerScreen = 0;
    };
    ScreenContents contentsOfScreens(const Snapshot& snapshot) const;
    void follow(const ScreenContents& contents, const Snapshot& before, const Snapshot& after);
    // Moves each window of `contents` from where it lay among `displaysBefore` to where it belongs
    // among `displaysAfter` (WindowFollowing); the origins are where global (0, 0) lies in the
    // root before and after. Gives how many moved.
    int moveWindows(const ScreenContents& contents,
                    const std::vector<PlacedDisplay>& displaysBefore,
                    std::pair<std::int32_t, std::int32_t> originBefore,
                    const std::vector<PlacedDisplay>& displaysAfter,
                    std::pair<std::int32_t, std::int32_t> originAfter, DisplayID main);
    // A virtual display that stays while no device shows it: its windows come to the main
    // screen as they would if it went.
    void moveWindowsOff(DisplayID display);
    // Sets a virtual display's output's physical size, in the shape of its picture.
    void showMillimetres(DisplayID output, std::int32_t width, std::int32_t height);
    std::unique_ptr<VirtualDisplay> makeVirtualMonitor(const VirtualDisplayDescriptor& descriptor,
                                                       const Snapshot& snapshot);
    DisplayError enableMonitor(DisplayID display, const VirtualDisplaySettings& settings);
    void releaseMonitor(DisplayID display);
    // The root window has no negative coordinates: a display placed left of or above the others
    // moves them right or down. Once it is gone, the layout moves back so that it starts at the
    // root's (0, 0) again, every display by the same amount (none moves in global points).
    // Called under a server grab, before the screen is fitted.
    void moveLayoutToOrigin();
    // Sets the screen to the bounding box of the CRTCs and monitors (with `extra` counted in).
    bool fitScreen(const Snapshot& snapshot, std::optional<DisplayRect> extra);
    // The name of a virtual display in the screen list.
    std::string nameOf(const Snapshot& snapshot, DisplayID display) const;

    Runtime& runtime_;
    std::unique_ptr<X11Connection> connection_;
    Logger log_{"Display"};
    std::shared_ptr<Watcher> watcher_;
    std::uint64_t nextConfiguration_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Pending>> pending_;
    // Outputs handed to virtual displays, with the UUID of their descriptor.
    struct VirtualOutput {
        std::string uuid;
        std::string name;
        DisplaySizeMillimetres size;
        // The output's WIDTH_MM and HEIGHT_MM before we set them.
        std::optional<std::pair<std::uint32_t, std::uint32_t>> ownMillimetres;
    };
    std::map<DisplayID, VirtualOutput> virtualOutputs_;
    xcb_atom_t widthMmAtom_ = XCB_NONE;
    xcb_atom_t heightMmAtom_ = XCB_NONE;
    xcb_atom_t markAtom_ = XCB_NONE;
    xcb_atom_t edidAtom_ = XCB_NONE;
    struct WindowManagerAtoms {
        xcb_atom_t supportingWmCheck = XCB_NONE;
        xcb_atom_t wmState = XCB_NONE;
        xcb_atom_t windowType = XCB_NONE;
        xcb_atom_t typeDock = XCB_NONE;
        xcb_atom_t typeDesktop = XCB_NONE;
        xcb_atom_t moveResizeWindow = XCB_NONE;
        xcb_atom_t frameExtents = XCB_NONE;
    };
    WindowManagerAtoms atoms_;
    std::uint8_t randrErrorBase_ = 0;
    // The screen's density when we connected, for want of a watcher that follows it.
    Density openingDensity_;
    // What each virtual display's descriptor asked to be called with when the platform ends it.
    std::map<DisplayID, std::function<void()>> terminationHandlers_;
    // Modes made for virtual displays and not destroyed yet.
    std::set<std::uint32_t> madeModes_;
    // Virtual displays that are RandR monitors, by the XID we gave them. The monitor's name is
    // new for each display: the server refuses a name that a monitor still carries.
    struct VirtualMonitor {
        xcb_atom_t atom = XCB_NONE;
        std::string monitorName;
        std::string uuid;
        std::string name;
        DisplaySizeMillimetres size;
        std::vector<VirtualDisplayModeSpec> modes;
        // Set on the server (it may have been deleted there since).
        bool shown = false;
    };
    std::map<DisplayID, VirtualMonitor> virtualMonitors_;
    // RandR 1.5: monitors can be set.
    bool monitors_ = false;
    std::uint32_t nextMonitor_ = 1;
    DisplayError lastVirtualError_ = DisplayError::success;
    mutable std::unique_ptr<Snapshot> cached_;
    mutable std::uint64_t cachedGeneration_ = 0;
};

} // namespace orvane::platform
