#pragma once

// The simulated display server: a deterministic twin of the display services on the runtime's
// clocks. Displays, modes, origins, rotation, mirroring, transactions, the virtual display
// class, notices, the screen list and the pointer behave as the display code expects of the
// platform; the test hooks below script what the platform and the user do behind the host's
// back.
//
// Model, in short:
//  - Display ids start at 1, are never 0 and never reused within a run. The "system's order"
//    of the lists is the order in which displays were added.
//  - A display is online until it is unplugged (or, for a released virtual display, until its
//    release delay has passed); it is active while online and not released. Queries about a
//    display that is no longer online answer as for an unknown id.
//  - Bounds are the origin with the current mode's point size, width and height swapped at 90
//    and 270 degrees; modes themselves stay unrotated. No current mode gives an empty size.
//  - A transaction is applied all or nothing when it completes, then the layout is normalised:
//    the main display at the origin, mirrors at their master's origin, overlapping or detached
//    displays moved to the nearest place flush with the ones already placed (in ascending id).
//  - A permanent completion remembers each display's mode, origin relative to the main display,
//    rotation and mirror master under its UUID; a display with that UUID takes them again when
//    it appears.
//  - Every change posts screen-parameters notices as main-queue jobs.
//
// The server must outlive the virtual display objects it hands out. Main thread only.

#include "Platform/displays/DisplayServices.hpp"
#include "Platform/displays/WindowFollowing.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::platform {

struct SimulatedModeSpec {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    double refreshRate = 60;
    bool usableForDesktop = true;
    // Listed only when the caller asks for low-resolution duplicates.
    bool lowResolutionDuplicate = false;
};

struct SimulatedDisplaySpec {
    std::optional<std::string> uuid;
    std::string name;
    bool builtin = false;
    DisplaySizeMillimetres sizeInMillimetres;
    std::vector<SimulatedModeSpec> modes;
    // Index into `modes`; absent: the display starts without a mode.
    std::optional<std::size_t> currentMode;
    std::int32_t x = 0;
    std::int32_t y = 0;
    double rotation = 0;
    bool main = false;
};

// How many screen-parameters notices a change posts, and how long after it.
struct NoticeSpec {
    int count = 1;
    Duration delay{};
};

// One step of a virtual display's appearance after its settings were applied; `after` counts
// from the previous step.
struct AppearanceStep {
    enum class Kind { noMode, placeholder, mode, defaultMode, mirrorOf };
    Kind kind = Kind::defaultMode;
    Duration after{};
    SimulatedModeSpec mode; // for `mode`: the listed mode with these four sides
    DisplayID master = 0;   // for `mirrorOf`

    static AppearanceStep noMode(Duration after) { return {Kind::noMode, after, {}, 0}; }
    static AppearanceStep placeholder(Duration after) { return {Kind::placeholder, after, {}, 0}; }
    static AppearanceStep withMode(Duration after, std::int64_t width, std::int64_t height,
                                   std::int64_t pixelWidth, std::int64_t pixelHeight) {
        return {Kind::mode, after, {width, height, pixelWidth, pixelHeight}, 0};
    }
    // The remembered state of the display's UUID, else the default mode policy.
    static AppearanceStep defaultMode(Duration after) { return {Kind::defaultMode, after, {}, 0}; }
    static AppearanceStep mirrorOf(Duration after, DisplayID master) {
        return {Kind::mirrorOf, after, {}, master};
    }
};

// What a permanent configuration left behind for one UUID.
struct RememberedDisplay {
    std::optional<SimulatedModeSpec> mode;
    std::int32_t offsetX = 0; // origin relative to the main display
    std::int32_t offsetY = 0;
    double rotation = 0;
    std::optional<std::string> masterUUID;
};

// A display's current picture: its backing size and BGRX bytes, rows without padding.
struct SimulatedFrame {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> bgrx;
};

class SimulatedDisplayServer final : public DisplayServices {
public:
    // The calls whose results can be scripted.
    enum class Step {
        begin,
        configureMode,
        configureOrigin,
        configureMirror,
        cancel,
        complete,
        activeList,
        onlineList
    };

    // Starts without displays.
    explicit SimulatedDisplayServer(Runtime& runtime);
    SimulatedDisplayServer(Runtime& runtime, const std::vector<SimulatedDisplaySpec>& displays);
    ~SimulatedDisplayServer() override;
    SimulatedDisplayServer(const SimulatedDisplayServer&) = delete;
    SimulatedDisplayServer& operator=(const SimulatedDisplayServer&) = delete;

    // One built-in screen of 1512×982 points at 2× (3024×1964 pixels), the host's default.
    static SimulatedDisplaySpec defaultBuiltinScreen();

    // ---- DisplayServices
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
    bool virtualDisplayClassPresent() const override;
    std::unique_ptr<VirtualDisplay>
    makeVirtualDisplay(const VirtualDisplayDescriptor& descriptor) override;
    ScreenObserverID addScreenParametersObserver(std::function<void()> observer) override;
    void removeScreenParametersObserver(ScreenObserverID observer) override;
    std::vector<ScreenEntry> screens() const override;
    std::uint32_t pressedMouseButtons() const override;
    std::optional<DisplayPoint> pointerLocation() const override;
    DisplayError warpPointer(DisplayPoint point) override;
    DisplayError associateMouseAndCursor(bool connected) override;

    // ---- Outside edits (the user or the system, behind the host's back). Each posts notices
    // as `notices` says; each answers false, changing nothing, for an id that is not online.
    DisplayID plugIn(const SimulatedDisplaySpec& spec, NoticeSpec notices = {});
    // Switches to the listed mode with these sides (any refresh); false when none is listed.
    bool setMode(DisplayID display, std::int64_t width, std::int64_t height,
                 std::int64_t pixelWidth, std::int64_t pixelHeight, NoticeSpec notices = {});
    bool rotate(DisplayID display, double degrees, NoticeSpec notices = {});
    bool move(DisplayID display, std::int32_t x, std::int32_t y, NoticeSpec notices = {});
    bool mirror(DisplayID display, DisplayID master, NoticeSpec notices = {});
    bool unmirror(DisplayID display, NoticeSpec notices = {});
    bool unplug(DisplayID display, NoticeSpec notices = {});
    bool showPlaceholder(DisplayID display, NoticeSpec notices = {});
    bool clearMode(DisplayID display, NoticeSpec notices = {});
    bool makeMain(DisplayID display, NoticeSpec notices = {});
    bool dropUUID(DisplayID display, NoticeSpec notices = {});
    // Leaves the display online but takes it off the active list (a display gone dark).
    bool setActive(DisplayID display, bool active, NoticeSpec notices = {});
    void postNotices(NoticeSpec notices);

    // ---- The virtual display class.
    void setVirtualDisplayClassPresent(bool present);
    void failNextVirtualDisplayInit();
    void failNextApplySettings();
    // The appearance of the next virtual display whose settings are applied; by default it takes
    // its default mode at once.
    void scriptNextAppearance(std::vector<AppearanceStep> steps);
    // Chooses a fresh virtual display's mode from its modes (in their order). By default the
    // largest backing size, HiDPI before plain.
    using ModePolicy = std::function<std::optional<DisplayMode>(const std::vector<DisplayMode>&)>;
    void setDefaultModePolicy(ModePolicy policy);
    // How long a released virtual display stays online after it left the active list.
    void setReleaseDelay(Duration delay);
    // The platform ends a virtual display on its own: its termination handler is called (posted).
    void terminateVirtualDisplay(DisplayID display);
    int virtualDisplaysMade() const { return virtualDisplaysMade_; }
    std::optional<VirtualDisplayDescriptor> lastDescriptor() const { return lastDescriptor_; }
    std::optional<VirtualDisplaySettings> lastSettings() const { return lastSettings_; }

    // ---- Transactions.
    // The next `times` calls of `step` answer `error` (list calls count each call).
    void failNext(Step step, DisplayError error, int times = 1);
    // The next begin succeeds but hands out no configuration.
    void failNextBeginWithoutConfiguration();
    // Changes a requested origin when its transaction is applied (before the layout is
    // normalised).
    using OriginPerturbation =
        std::function<std::pair<std::int32_t, std::int32_t>(DisplayID, std::int32_t, std::int32_t)>;
    void setOriginPerturbation(OriginPerturbation perturbation);
    // A completed transaction answers at once but shows its changes only `delay` later, as a
    // server that applies late would; a display gone by then is left out. Zero: at once.
    void setTransactionDelay(Duration delay);
    // Off: completed transactions keep their origins as set, overlaps and gaps included, instead
    // of normalising the layout. On by default.
    void setNormalisesTransactions(bool normalises);
    // Notices a completed transaction posts.
    void setTransactionNotices(NoticeSpec notices);
    // Every changing call with its arguments, e.g. "begin #1",
    // "configureMode #1 display 2 1280×800 at 2560×1600", "configureOrigin #1 display 2 (-1280,
    // 0)", "configureMirror #1 display 2 of 1", "cancel #1", "complete #1 permanently", "warp
    // (960.0, 540.0)", "associate true".
    std::vector<std::string> journal() const { return journal_; }
    void clearJournal() { journal_.clear(); }
    // Transactions begun and neither completed nor cancelled.
    std::vector<ConfigurationRef> unfinishedConfigurations() const;
    std::optional<RememberedDisplay> remembered(const std::string& uuid) const;

    // ---- State for tests.
    bool isOnline(DisplayID display) const;
    bool isActive(DisplayID display) const;
    std::size_t observerCount() const { return observers_.size(); }

    // ---- The pointer, for the event poster and tests.
    void movePointer(DisplayPoint point);
    void pressButtons(std::uint32_t mask);
    void releaseButtons(std::uint32_t mask);
    // Makes the pointer location unreadable (absent) or readable again.
    void setPointerReadable(bool readable);

    // ---- Top-level windows, by their frames in global points. They keep their displays through
    // the host's own changes, as WindowFollowing places them: a completed transaction and a
    // virtual display let go; edits behind the host's back move none, as on an X server.
    using WindowID = std::uint32_t;
    WindowID openWindow(DisplayRect frame);
    // Absent for a window never opened.
    std::optional<DisplayRect> windowFrame(WindowID window) const;

    // ---- Frames, for capture: the current picture at the current backing size; absent
    // without a mode. The picture moves with the media clock.
    std::optional<SimulatedFrame> frame(DisplayID display) const;

private:
    struct ListedMode {
        DisplayMode mode;
        bool lowResolutionDuplicate = false;
    };
    struct Display {
        DisplayID id = 0;
        std::optional<std::string> uuid;
        std::string name;
        bool builtin = false;
        DisplaySizeMillimetres size;
        bool online = true;
        bool active = true;
        std::vector<ListedMode> modes;
        std::optional<DisplayMode> current;
        std::int32_t x = 0;
        std::int32_t y = 0;
        double rotation = 0;
        DisplayID mirrorOf = 0;
        bool isVirtual = false;
        std::function<void()> terminationHandler;
    };
    struct StagedChange {
        enum class Kind { mode, origin, mirror } kind;
        DisplayID display = 0;
        DisplayMode mode;
        std::int32_t x = 0;
        std::int32_t y = 0;
        DisplayID master = 0;
    };
    class SimVirtualDisplay;
    friend class SimVirtualDisplay;

    DisplayID mirrorRoot(DisplayID display) const;
    Display* find(DisplayID display);
    const Display* find(DisplayID display) const;
    DisplayID add(const SimulatedDisplaySpec& spec);
    std::optional<DisplayError> injected(Step step);
    DisplayError listCall(Step step, bool activeOnly, std::uint32_t capacity, DisplayID* ids,
                          std::uint32_t* count);
    DisplayError checkConfiguration(ConfigurationRef configuration) const;
    void normaliseLayout();
    void applyChanges(const std::vector<StagedChange>& changes, ConfigureOption option);
    void rememberAll();
    void noticeAfter(NoticeSpec notices);
    void deliverNotice();
    bool applyVirtualSettings(DisplayID display, const VirtualDisplaySettings& settings);
    void runAppearance(DisplayID display, std::vector<AppearanceStep> steps);
    void applyAppearanceStep(DisplayID display, const AppearanceStep& step);
    void releaseVirtual(DisplayID display);
    // The windows on a virtual display that stays come to the main screen.
    void moveWindowsOff(DisplayID display);
    void takeDefaultMode(Display& display);
    static DisplayRect rectOf(const Display& display);
    // The active displays with a size, the computer's screens before the virtual ones.
    std::vector<PlacedDisplay> placedDisplays() const;
    // Moves the windows as the displays changed since `before`.
    void keepWindows(const std::vector<PlacedDisplay>& before);

    Runtime& runtime_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::map<DisplayID, Display> displays_;
    std::vector<DisplayID> order_;
    DisplayID nextID_ = 1;
    DisplayID main_ = 0;

    std::uint64_t nextConfiguration_ = 1;
    std::map<std::uint64_t, std::vector<StagedChange>> open_;
    std::map<Step, std::deque<DisplayError>> failures_;
    bool beginWithoutConfiguration_ = false;
    OriginPerturbation perturbation_;
    NoticeSpec transactionNotices_;
    Duration transactionDelay_{};
    bool normalisesTransactions_ = true;
    std::vector<std::string> journal_;
    std::map<std::string, RememberedDisplay> remembered_;

    bool classPresent_ = true;
    bool failInit_ = false;
    bool failApply_ = false;
    std::optional<std::vector<AppearanceStep>> nextAppearance_;
    ModePolicy modePolicy_;
    Duration releaseDelay_{};
    int virtualDisplaysMade_ = 0;
    std::optional<VirtualDisplayDescriptor> lastDescriptor_;
    std::optional<VirtualDisplaySettings> lastSettings_;

    ScreenObserverID nextObserver_ = 1;
    std::map<ScreenObserverID, std::function<void()>> observers_;

    std::map<WindowID, DisplayRect> windows_;
    WindowID nextWindow_ = 1;

    DisplayPoint pointer_;
    std::uint32_t buttons_ = 0;
    bool pointerReadable_ = true;
};

} // namespace orvane::platform
