#include "Platform/displays/X11DisplayServices.hpp"

#include "Platform/displays/WindowFollowing.hpp"
#include "Platform/runtime/Observers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <xcb/randr.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

namespace orvane::platform {

struct X11DisplayServices::Snapshot {
    struct Mode {
        std::uint32_t id = 0;
        std::uint16_t width = 0;
        std::uint16_t height = 0;
        double refresh = 0;
        std::string name;
    };
    struct Output {
        std::uint32_t id = 0;
        std::string name;
        std::uint32_t crtc = 0;
        bool connected = false;
        std::uint32_t widthMm = 0;
        std::uint32_t heightMm = 0;
        std::vector<std::uint32_t> modes;
        std::vector<std::uint32_t> crtcs;
        // Undriven, and a host drove it before (it carries the mark): free for a virtual
        // display, though the dummy driver reports it connected for good. One that shows a
        // monitor's EDID has a real monitor plugged in since.
        bool spare = false;
    };
    struct Crtc {
        std::uint32_t id = 0;
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::int32_t width = 0;
        std::int32_t height = 0;
        std::uint32_t mode = 0;
        std::uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
        std::vector<std::uint32_t> outputs;
    };
    struct Rect {
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::int32_t width = 0;
        std::int32_t height = 0;
        bool operator==(const Rect&) const = default;
    };
    struct Monitor {
        xcb_atom_t name = XCB_NONE;
        Rect rect;
    };

    bool valid = false;
    xcb_timestamp_t timestamp = 0;
    xcb_timestamp_t configTimestamp = 0;
    std::map<std::uint32_t, Mode> modes;
    std::vector<Output> outputs;
    std::map<std::uint32_t, Crtc> crtcs;
    std::uint32_t primary = 0;
    // Every monitor on the server, and our virtual displays among them by display id.
    std::vector<Monitor> monitors;
    std::map<std::uint32_t, Rect> monitorDisplays;
    // The displays our virtual displays are.
    std::set<std::uint32_t> ours;

    const Output* output(std::uint32_t id) const {
        for (const auto& output : outputs) {
            if (output.id == id) {
                return &output;
            }
        }
        return nullptr;
    }
    // The CRTC that shows the output, when it is active.
    const Crtc* crtcOf(std::uint32_t outputID) const {
        const auto* found = output(outputID);
        if (found == nullptr || found->crtc == 0) {
            return nullptr;
        }
        auto crtc = crtcs.find(found->crtc);
        return crtc != crtcs.end() && crtc->second.mode != 0 ? &crtc->second : nullptr;
    }
    // Where an active display lies in the root window: its CRTC's or its monitor's rectangle.
    std::optional<Rect> rectOf(std::uint32_t id) const {
        if (const auto* crtc = crtcOf(id)) {
            return Rect{crtc->x, crtc->y, crtc->width, crtc->height};
        }
        auto monitor = monitorDisplays.find(id);
        return monitor != monitorDisplays.end() ? std::optional(monitor->second) : std::nullopt;
    }
    std::vector<std::uint32_t> active() const {
        std::vector<std::uint32_t> ids;
        for (const auto& output : outputs) {
            if (crtcOf(output.id) != nullptr) {
                ids.push_back(output.id);
            }
        }
        for (const auto& [id, rect] : monitorDisplays) {
            ids.push_back(id);
        }
        return ids;
    }
    // The right edge of everything the screen shows.
    std::int32_t right() const {
        std::int32_t edge = 0;
        for (const auto& [id, crtc] : crtcs) {
            if (crtc.mode != 0) {
                edge = std::max(edge, crtc.x + crtc.width);
            }
        }
        for (const auto& monitor : monitors) {
            edge = std::max(edge, monitor.rect.x + monitor.rect.width);
        }
        return edge;
    }
    // The primary output; without one, the first display that is not one of ours, so that a
    // spare connector early in the server's order does not become main once we drive it.
    std::uint32_t main() const {
        if (crtcOf(primary) != nullptr) {
            return primary;
        }
        const auto ids = active();
        const auto theirs =
            std::find_if(ids.begin(), ids.end(), [this](auto id) { return !ours.contains(id); });
        return theirs != ids.end() ? *theirs : ids.empty() ? 0 : ids.front();
    }
    std::pair<std::int32_t, std::int32_t> origin() const {
        const auto rect = rectOf(main());
        return rect ? std::pair{rect->x, rect->y} : std::pair{0, 0};
    }
    // The display this one mirrors: among active outputs at one origin, the main one or else
    // the lowest id is the master.
    std::uint32_t masterOf(std::uint32_t id) const {
        const auto rect = rectOf(id);
        if (!rect) {
            return 0;
        }
        std::vector<std::uint32_t> group;
        for (const auto other : active()) {
            const auto otherRect = rectOf(other);
            if (otherRect->x == rect->x && otherRect->y == rect->y) {
                group.push_back(other);
            }
        }
        if (group.size() < 2) {
            return 0;
        }
        const auto mainID = main();
        const std::uint32_t master = std::find(group.begin(), group.end(), mainID) != group.end()
                                         ? mainID
                                         : *std::min_element(group.begin(), group.end());
        return master == id ? 0 : master;
    }
};

struct X11DisplayServices::Pending {
    std::map<DisplayID, std::uint32_t> modes;
    std::map<DisplayID, std::pair<std::int32_t, std::int32_t>> origins;
    std::map<DisplayID, DisplayID> mirrors;
};

namespace {

double refreshOf(const xcb_randr_mode_info_t& mode) {
    if (mode.htotal == 0 || mode.vtotal == 0) {
        return 0;
    }
    double vtotal = mode.vtotal;
    if ((mode.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0) {
        vtotal *= 2;
    }
    if ((mode.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0) {
        vtotal /= 2;
    }
    return std::round(mode.dot_clock / (mode.htotal * vtotal) * 100.0) / 100.0;
}

double degreesOf(std::uint16_t rotation) {
    switch (rotation & 0x0F) {
    case XCB_RANDR_ROTATION_ROTATE_90:
        return 90;
    case XCB_RANDR_ROTATION_ROTATE_180:
        return 180;
    case XCB_RANDR_ROTATION_ROTATE_270:
        return 270;
    default:
        return 0;
    }
}

std::string hashedUUID(const std::string& seed) {
    std::uint64_t high = 0xCBF29CE484222325ULL;
    std::uint64_t low = 0x84222325CBF29CE4ULL;
    for (const unsigned char c : seed) {
        high = (high ^ c) * 0x100000001B3ULL;
        low = (low ^ (c + 1U)) * 0x100000001B3ULL;
    }
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX",
                  static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xFFFF),
                  static_cast<unsigned>(high & 0xFFFF), static_cast<unsigned>(low >> 48),
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return text;
}

// CVT reduced-blanking timings: a fixed 160-pixel horizontal blank and at least 460 µs of
// vertical blank; the dot clock is chosen so that the refresh comes out as asked.
xcb_randr_mode_info_t reducedBlankingMode(std::uint32_t width, std::uint32_t height,
                                          double refresh) {
    constexpr std::uint32_t hBlank = 160;
    constexpr std::uint32_t hSync = 32;
    constexpr std::uint32_t hFrontPorch = 48;
    constexpr double minimumVBlankMicros = 460;
    constexpr std::uint32_t vFrontPorch = 3;
    constexpr std::uint32_t vSync = 10;
    constexpr std::uint32_t vBackPorchMinimum = 6;
    const double linePeriod = (1'000'000.0 / refresh - minimumVBlankMicros) / height;
    std::uint32_t vBlank = static_cast<std::uint32_t>(minimumVBlankMicros / linePeriod) + 1;
    vBlank = std::max(vBlank, vFrontPorch + vSync + vBackPorchMinimum);
    xcb_randr_mode_info_t mode{};
    mode.width = static_cast<std::uint16_t>(width);
    mode.height = static_cast<std::uint16_t>(height);
    mode.hsync_start = static_cast<std::uint16_t>(width + hFrontPorch);
    mode.hsync_end = static_cast<std::uint16_t>(width + hFrontPorch + hSync);
    mode.htotal = static_cast<std::uint16_t>(width + hBlank);
    mode.vsync_start = static_cast<std::uint16_t>(height + vFrontPorch);
    mode.vsync_end = static_cast<std::uint16_t>(height + vFrontPorch + vSync);
    mode.vtotal = static_cast<std::uint16_t>(height + vBlank);
    mode.dot_clock = static_cast<std::uint32_t>(
        std::llround(refresh * static_cast<double>(mode.htotal) * mode.vtotal));
    mode.mode_flags = XCB_RANDR_MODE_FLAG_HSYNC_POSITIVE | XCB_RANDR_MODE_FLAG_VSYNC_NEGATIVE;
    return mode;
}

// The same descriptor gives the same UUID, whatever output or monitor shows the display.
std::string virtualUUID(const VirtualDisplayDescriptor& descriptor) {
    char seed[64];
    std::snprintf(seed, sizeof seed, "virtual:%08X:%08X:%08X", descriptor.vendorID,
                  descriptor.productID, descriptor.serialNumber);
    return hashedUUID(seed);
}

// What the host makes on the server carries its mark, so that a host that starts after one
// was killed can take away what that one left: the names of modes and monitors begin with
// these, and driven outputs carry the property (holding the output's own WIDTH_MM and
// HEIGHT_MM). The selection is owned while a host runs.
constexpr std::string_view modePrefix = "orvane:";
constexpr std::string_view monitorPrefix = "ORVANE-";
constexpr std::string_view markProperty = "_ORVANE_VIRTUAL_DISPLAY";
constexpr std::string_view hostSelection = "_ORVANE_DISPLAYS";

std::string modeName(std::uint32_t width, std::uint32_t height, double refresh) {
    char text[64];
    std::snprintf(text, sizeof text, "%ux%u_%.2f", width, height, refresh);
    return std::string(modePrefix) + text;
}

// A physical size of the picture's shape: its sides swap for a picture on end, so that pixels
// stay square.
DisplaySizeMillimetres orientedLike(DisplaySizeMillimetres size, std::int64_t width,
                                    std::int64_t height) {
    if ((width < height) != (size.width < size.height)) {
        std::swap(size.width, size.height);
    }
    return size;
}

// Millimetres of `pixels` at a density, which RRSetScreenSize asks for.
std::uint32_t millimetres(std::int32_t pixels, double pixelsPerMillimetre) {
    return static_cast<std::uint32_t>(std::max(1L, std::lround(pixels / pixelsPerMillimetre)));
}

// The screen's density from its sides; 96 dpi when it tells no millimetres.
X11DisplayServices::Density densityOf(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t widthMm, std::uint32_t heightMm) {
    constexpr double standard = 96.0 / 25.4;
    return {widthMm > 0 && width > 0 ? width / static_cast<double>(widthMm) : standard,
            heightMm > 0 && height > 0 ? height / static_cast<double>(heightMm) : standard};
}

xcb_atom_t internAtom(xcb_connection_t* c, std::string_view name) {
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : XCB_NONE;
}

// A 32-bit integer property of an output.
std::optional<std::uint32_t> outputValue(xcb_connection_t* c, xcb_randr_output_t output,
                                         xcb_atom_t property) {
    XcbReply<xcb_randr_get_output_property_reply_t> reply(xcb_randr_get_output_property_reply(
        c, xcb_randr_get_output_property(c, output, property, XCB_ATOM_ANY, 0, 1, 0, 0), nullptr));
    if (!reply || reply->format != 32 || reply->num_items < 1) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_randr_get_output_property_data(reply.get()), sizeof value);
    return value;
}

void setOutputValue(xcb_connection_t* c, xcb_randr_output_t output, xcb_atom_t property,
                    std::uint32_t value) {
    if (property != XCB_NONE) {
        xcb_randr_change_output_property(c, output, property, XCB_ATOM_INTEGER, 32,
                                         XCB_PROP_MODE_REPLACE, 1, &value);
    }
}

bool setCrtc(xcb_connection_t* c, const X11DisplayServices::Snapshot& snapshot, std::uint32_t crtc,
             std::int32_t x, std::int32_t y, std::uint32_t mode, std::uint16_t rotation,
             const std::vector<std::uint32_t>& outputs) {
    XcbReply<xcb_randr_set_crtc_config_reply_t> reply(xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc, snapshot.timestamp, snapshot.configTimestamp,
                                  static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), mode,
                                  rotation, static_cast<std::uint32_t>(outputs.size()),
                                  outputs.data()),
        nullptr));
    return reply && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
}

class ServerGrab {
public:
    explicit ServerGrab(xcb_connection_t* c)
        : c_(c) {
        xcb_grab_server(c_);
    }
    ~ServerGrab() {
        xcb_ungrab_server(c_);
        xcb_flush(c_);
    }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

private:
    xcb_connection_t* c_;
};

// A monitor without outputs over a rectangle of the root window. libxcb's own SetMonitor
// request sends one buffer more than it fills: the request's length then counts stack garbage,
// so the connection breaks or the server waits, with our grab held, for bytes that never come
// and answers no client. The request is put together here instead.
bool setMonitor(xcb_connection_t* c, xcb_window_t root, xcb_atom_t name,
                const X11DisplayServices::Snapshot::Rect& rect, DisplaySizeMillimetres size) {
    size = orientedLike(size, rect.width, rect.height);
    xcb_randr_set_monitor_request_t header{};
    header.window = root;
    xcb_randr_monitor_info_t info{};
    info.name = name;
    info.nOutput = 0;
    info.x = static_cast<std::int16_t>(rect.x);
    info.y = static_cast<std::int16_t>(rect.y);
    info.width = static_cast<std::uint16_t>(rect.width);
    info.height = static_cast<std::uint16_t>(rect.height);
    info.width_in_millimeters = static_cast<std::uint32_t>(std::lround(std::max(size.width, 0.0)));
    info.height_in_millimeters =
        static_cast<std::uint32_t>(std::lround(std::max(size.height, 0.0)));
    static const xcb_protocol_request_t request{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    // Two places before the request's own belong to xcb.
    std::array<iovec, 4> parts{};
    parts[2] = {&header, sizeof header};
    parts[3] = {&info, sizeof info};
    const xcb_void_cookie_t cookie{
        xcb_send_request(c, XCB_REQUEST_CHECKED, parts.data() + 2, &request)};
    XcbReply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
    return !error && xcb_connection_has_error(c) == 0;
}

bool deleteMonitor(xcb_connection_t* c, xcb_window_t root, xcb_atom_t name) {
    XcbReply<xcb_generic_error_t> error(
        xcb_request_check(c, xcb_randr_delete_monitor_checked(c, root, name)));
    return !error;
}

} // namespace

// Watches RandR on its own connection and thread; each batch of changes posts one notice to
// the main queue.
class X11DisplayServices::Watcher {
public:
    // `lost` runs on the main queue once the server is gone.
    Watcher(Runtime& runtime, std::unique_ptr<X11Connection> connection, std::function<void()> lost)
        : runtime_(runtime)
        , connection_(std::move(connection))
        , lost_(std::move(lost))
        , wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
        , screenChange_(connection_->extensionEventBase(&xcb_randr_id).value_or(0) +
                        XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
        const auto* screen = connection_->screen();
        density_ = densityOf(screen->width_in_pixels, screen->height_in_pixels,
                             screen->width_in_millimeters, screen->height_in_millimeters);
        auto* c = connection_->get();
        xcb_randr_select_input(c, connection_->root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        xcb_flush(c);
        thread_ = std::thread([this] { run(); });
    }
    ~Watcher() {
        stopping_.store(true);
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(wake_);
    }

    ScreenObserverID add(std::function<void()> observer) {
        const auto id = next_++;
        observers_->emplace(id, std::move(observer));
        return id;
    }
    void remove(ScreenObserverID id) { observers_->erase(id); }

    // Counts the batches of changes the server announced; moves on also when the connection
    // breaks.
    std::uint64_t generation() const { return generation_.load(); }
    // Its connection broke: it tells of no more changes.
    bool broken() const { return broken_.load(); }

    // The screen's density as the server last announced it (the desktop's DPI, which a resize
    // keeps).
    Density density() const {
        std::lock_guard lock(mutex_);
        return density_;
    }

private:
    using Observers = std::map<ScreenObserverID, std::function<void()>>;

    void run() {
        auto* c = connection_->get();
        while (!stopping_.load() && !connection_->failed()) {
            // Events read in with a reply wait in xcb's queue: the socket no longer shows them.
            xcb_generic_event_t* queued = xcb_poll_for_queued_event(c);
            std::array<pollfd, 2> watch{pollfd{xcb_get_file_descriptor(c), POLLIN, 0},
                                        pollfd{wake_, POLLIN, 0}};
            ::poll(watch.data(), watch.size(), queued != nullptr ? 0 : -1);
            bool changed = false;
            while (auto* event =
                       queued != nullptr ? std::exchange(queued, nullptr) : xcb_poll_for_event(c)) {
                changed = changed || event->response_type != 0;
                if ((event->response_type & 0x7F) == screenChange_) {
                    // The screen's sides and millimetres, along the same axes.
                    const auto* screen =
                        reinterpret_cast<const xcb_randr_screen_change_notify_event_t*>(event);
                    std::lock_guard lock(mutex_);
                    density_ =
                        densityOf(screen->width, screen->height, screen->mwidth, screen->mheight);
                }
                std::free(event);
            }
            if (!changed || stopping_.load()) {
                continue;
            }
            generation_.fetch_add(1);
            notify({});
        }
        if (!stopping_.load()) {
            // The connection broke, with the server as a rule: what was read last is no more.
            broken_.store(true);
            generation_.fetch_add(1);
            notify(lost_);
        }
    }

    // Observers are looked up when the notice runs: one removed meanwhile is not called.
    void notify(std::function<void()> first) {
        runtime_.post([weak = std::weak_ptr<Observers>(observers_), first = std::move(first)] {
            auto observers = weak.lock();
            if (!observers) {
                return;
            }
            if (first) {
                first();
            }
            callEachStillRegistered(*observers);
        });
    }

    Runtime& runtime_;
    std::unique_ptr<X11Connection> connection_;
    std::function<void()> lost_;
    int wake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
    ScreenObserverID next_ = 1;
    std::uint8_t screenChange_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> broken_{false};
    mutable std::mutex mutex_;
    Density density_;
};

class X11DisplayServices::Virtual final : public VirtualDisplay {
public:
    Virtual(X11DisplayServices& services, DisplayID output)
        : services_(services)
        , output_(output) {}
    ~Virtual() override { services_.release(output_); }
    DisplayID displayID() const override { return output_; }
    bool applySettings(const VirtualDisplaySettings& settings) override {
        return services_.enable(output_, settings) == DisplayError::success;
    }
    void moveWindowsToMainScreen() override { services_.moveWindowsOff(output_); }

private:
    X11DisplayServices& services_;
    DisplayID output_;
};

std::unique_ptr<X11DisplayServices>
X11DisplayServices::open(Runtime& runtime, const std::string& displayName, std::string* why) {
    auto connection = X11Connection::open(displayName, why);
    if (!connection) {
        return nullptr;
    }
    auto* c = connection->get();
    XcbReply<xcb_randr_query_version_reply_t> version(
        connection->hasExtension(&xcb_randr_id)
            ? xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr)
            : nullptr);
    if (!version || version->major_version < 1 ||
        (version->major_version == 1 && version->minor_version < 3)) {
        if (why != nullptr) {
            *why = "the X server offers no RandR 1.3";
        }
        return nullptr;
    }
    auto services =
        std::unique_ptr<X11DisplayServices>(new X11DisplayServices(runtime, std::move(connection)));
    services->monitors_ = version->major_version > 1 || version->minor_version >= 5;
    services->widthMmAtom_ = internAtom(c, "WIDTH_MM");
    services->heightMmAtom_ = internAtom(c, "HEIGHT_MM");
    services->markAtom_ = internAtom(c, markProperty);
    services->edidAtom_ = internAtom(c, "EDID");
    services->atoms_ = {
        internAtom(c, "_NET_SUPPORTING_WM_CHECK"),    internAtom(c, "WM_STATE"),
        internAtom(c, "_NET_WM_WINDOW_TYPE"),         internAtom(c, "_NET_WM_WINDOW_TYPE_DOCK"),
        internAtom(c, "_NET_WM_WINDOW_TYPE_DESKTOP"), internAtom(c, "_NET_MOVERESIZE_WINDOW"),
        internAtom(c, "_NET_FRAME_EXTENTS")};
    services->randrErrorBase_ = xcb_get_extension_data(c, &xcb_randr_id)->first_error;
    const auto* screen = services->connection_->screen();
    services->openingDensity_ =
        densityOf(screen->width_in_pixels, screen->height_in_pixels, screen->width_in_millimeters,
                  screen->height_in_millimeters);
    if (auto watching = X11Connection::open(services->connection_->displayName())) {
        XcbReply<xcb_randr_query_version_reply_t> watchingVersion(xcb_randr_query_version_reply(
            watching->get(), xcb_randr_query_version(watching->get(), 1, 5), nullptr));
        // The watcher's notices end with it, and it ends with the services.
        services->watcher_ = std::make_shared<Watcher>(
            runtime, std::move(watching), [raw = services.get()] { raw->serverLost(); });
    }
    services->reclaimLeftovers();
    return services;
}

X11DisplayServices::X11DisplayServices(Runtime& runtime, std::unique_ptr<X11Connection> connection)
    : runtime_(runtime)
    , connection_(std::move(connection)) {}

X11DisplayServices::~X11DisplayServices() = default;

void X11DisplayServices::reclaimLeftovers() {
    const Forget forget{*this};
    auto* c = connection_->get();
    ServerGrab grab(c);
    // A host that runs owns the selection; the server lets it go when that host's connection
    // ends, however it ended. What a running host made is its own.
    const auto selection = internAtom(c, hostSelection);
    XcbReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    if (!owner || owner->owner != XCB_NONE) {
        return;
    }
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, 0, window, connection_->root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c, window, selection, XCB_CURRENT_TIME);

    auto snapshot = read();
    if (!snapshot.valid) {
        return;
    }
    // What the displays it left showed comes to the main screen: noted before the first goes.
    const auto leftBehind = snapshot;
    std::optional<ScreenContents> contents;
    int displays = 0;
    int modes = 0;
    int monitors = 0;
    for (const auto& output : snapshot.outputs) {
        XcbReply<xcb_randr_get_output_property_reply_t> mark(xcb_randr_get_output_property_reply(
            c, xcb_randr_get_output_property(c, output.id, markAtom_, XCB_ATOM_INTEGER, 0, 2, 0, 0),
            nullptr));
        if (!mark || mark->format != 32 || mark->num_items != 2) {
            continue;
        }
        std::array<std::uint32_t, 2> own{};
        std::memcpy(own.data(), xcb_randr_get_output_property_data(mark.get()), sizeof own);
        if (output.crtc != 0) {
            if (!contents) {
                contents = contentsOfScreens(leftBehind);
            }
            setCrtc(c, snapshot, output.crtc, 0, 0, XCB_NONE, XCB_RANDR_ROTATION_ROTATE_0, {});
            ++displays;
        }
        // The mark stays: it tells the next host that the output is spare.
        setOutputValue(c, output.id, widthMmAtom_, own[0]);
        setOutputValue(c, output.id, heightMmAtom_, own[1]);
    }
    snapshot = read();
    for (const auto& [id, mode] : snapshot.modes) {
        if (!mode.name.starts_with(modePrefix)) {
            continue;
        }
        for (const auto& output : snapshot.outputs) {
            if (std::find(output.modes.begin(), output.modes.end(), id) != output.modes.end()) {
                xcb_randr_delete_output_mode(c, output.id, id);
            }
        }
        XcbReply<xcb_generic_error_t> refused(
            xcb_request_check(c, xcb_randr_destroy_mode_checked(c, id)));
        modes += refused ? 0 : 1;
    }
    for (const auto& monitor : snapshot.monitors) {
        XcbReply<xcb_get_atom_name_reply_t> name(
            xcb_get_atom_name_reply(c, xcb_get_atom_name(c, monitor.name), nullptr));
        if (name &&
            std::string_view(xcb_get_atom_name_name(name.get()),
                             static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())))
                .starts_with(monitorPrefix)) {
            monitors += deleteMonitor(c, connection_->root(), monitor.name) ? 1 : 0;
        }
    }
    if (displays + modes + monitors > 0) {
        // As a clean quit leaves it: the layout starts at the root's origin again, with no strip
        // where a display left of or above the others was.
        if (!contents) {
            contents = contentsOfScreens(leftBehind);
        }
        moveLayoutToOrigin();
        fitScreen(read(), std::nullopt);
        follow(*contents, leftBehind, read());
        log_.notice("took away what a host before this one left on the X server (displays: "
                    "%{public}d, modes: %{public}d, monitors: %{public}d)",
                    displays, modes, monitors);
    }
    releaseHeldButtons();
}

void X11DisplayServices::releaseHeldButtons() {
    auto* c = connection_->get();
    if (!connection_->hasExtension(&xcb_test_id)) {
        return;
    }
    XcbReply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_->root()), nullptr));
    if (!pointer) {
        return;
    }
    // A release through XTest lets go of what the XTest device holds only: a button held on a
    // real mouse stays held.
    int released = 0;
    for (std::uint8_t button = 1; button <= 5; ++button) {
        if ((pointer->mask & (XCB_BUTTON_MASK_1 << (button - 1))) != 0) {
            xcb_test_fake_input(c, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            ++released;
        }
    }
    if (released > 0) {
        xcb_flush(c);
        log_.notice("released %{public}d mouse buttons that were held when this host started",
                    released);
    }
}

void X11DisplayServices::serverLost() {
    cached_.reset();
    // Only the watching connection broke (a client killer took it, say): the displays stay, and
    // queries read the server each time from now on.
    if (read().valid) {
        log_.error("the connection watching the X server %{public}s broke: changes made "
                   "elsewhere are no longer noticed",
                   connection_->displayName());
        return;
    }
    log_.error("the X server %{public}s closed the connection: its displays are gone",
               connection_->displayName());
    // The platform ended each virtual display on its own. A handler may let go of its display.
    std::vector<std::function<void()>> handlers;
    for (const auto& [id, handler] : terminationHandlers_) {
        if (handler) {
            handlers.push_back(handler);
        }
    }
    for (const auto& handler : handlers) {
        handler();
    }
}

X11DisplayServices::Forget::~Forget() {
    services.cached_.reset();
}

const X11DisplayServices::Snapshot& X11DisplayServices::view() const {
    // Read anew only when the server announced a change since (or there is no watcher to
    // tell): a query per input event then costs no round trip to the server.
    const auto generation =
        watcher_ && !watcher_->broken() ? std::optional(watcher_->generation()) : std::nullopt;
    if (!cached_ || !generation || cachedGeneration_ != *generation) {
        cached_ = std::make_unique<Snapshot>(read());
        cachedGeneration_ = generation.value_or(0);
    }
    return *cached_;
}

X11DisplayServices::Snapshot X11DisplayServices::read() const {
    Snapshot snapshot;
    auto* c = connection_->get();
    const auto root = connection_->root();
    XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    if (!resources) {
        return snapshot;
    }
    snapshot.valid = true;
    for (const auto& [id, output] : virtualOutputs_) {
        snapshot.ours.insert(id);
    }
    for (const auto& [id, monitor] : virtualMonitors_) {
        snapshot.ours.insert(id);
    }
    snapshot.timestamp = resources->timestamp;
    snapshot.configTimestamp = resources->config_timestamp;

    const auto* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
    const int modeCount = xcb_randr_get_screen_resources_current_modes_length(resources.get());
    const auto* names = reinterpret_cast<const char*>(
        xcb_randr_get_screen_resources_current_names(resources.get()));
    for (int i = 0; i < modeCount; ++i) {
        Snapshot::Mode mode{modes[i].id, modes[i].width, modes[i].height, refreshOf(modes[i]),
                            std::string(names, modes[i].name_len)};
        names += modes[i].name_len;
        snapshot.modes.emplace(mode.id, std::move(mode));
    }

    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    std::vector<xcb_randr_get_output_info_cookie_t> outputCookies;
    for (int i = 0; i < outputCount; ++i) {
        outputCookies.push_back(xcb_randr_get_output_info(c, outputs[i], snapshot.configTimestamp));
    }
    const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    const int crtcCount = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
    std::vector<xcb_randr_get_crtc_info_cookie_t> crtcCookies;
    for (int i = 0; i < crtcCount; ++i) {
        crtcCookies.push_back(xcb_randr_get_crtc_info(c, crtcs[i], snapshot.configTimestamp));
    }
    const auto primaryCookie = xcb_randr_get_output_primary(c, root);

    for (int i = 0; i < outputCount; ++i) {
        XcbReply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
            c, outputCookies[static_cast<std::size_t>(i)], nullptr));
        if (!info) {
            continue;
        }
        Snapshot::Output output;
        output.id = outputs[i];
        output.name = std::string(
            reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
            static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
        output.crtc = info->crtc;
        output.connected = info->connection == XCB_RANDR_CONNECTION_CONNECTED;
        output.widthMm = info->mm_width;
        output.heightMm = info->mm_height;
        const auto* outputModes = xcb_randr_get_output_info_modes(info.get());
        output.modes.assign(outputModes,
                            outputModes + xcb_randr_get_output_info_modes_length(info.get()));
        const auto* outputCrtcs = xcb_randr_get_output_info_crtcs(info.get());
        output.crtcs.assign(outputCrtcs,
                            outputCrtcs + xcb_randr_get_output_info_crtcs_length(info.get()));
        snapshot.outputs.push_back(std::move(output));
    }
    // Whether an undriven output that reports a monitor is one a host drove before.
    struct SpareQuery {
        Snapshot::Output* output;
        xcb_randr_get_output_property_cookie_t mark;
        xcb_randr_get_output_property_cookie_t edid;
    };
    std::vector<SpareQuery> spareQueries;
    for (auto& output : snapshot.outputs) {
        if (output.crtc == 0 && output.connected && markAtom_ != XCB_NONE) {
            spareQueries.push_back(
                {&output,
                 xcb_randr_get_output_property(c, output.id, markAtom_, XCB_ATOM_INTEGER, 0, 2, 0,
                                               0),
                 xcb_randr_get_output_property(c, output.id, edidAtom_, XCB_ATOM_ANY, 0, 1, 0, 0)});
        }
    }
    for (const auto& query : spareQueries) {
        XcbReply<xcb_randr_get_output_property_reply_t> mark(
            xcb_randr_get_output_property_reply(c, query.mark, nullptr));
        XcbReply<xcb_randr_get_output_property_reply_t> edid(
            xcb_randr_get_output_property_reply(c, query.edid, nullptr));
        query.output->spare =
            mark && mark->format == 32 && mark->num_items == 2 && (!edid || edid->num_items == 0);
    }
    for (int i = 0; i < crtcCount; ++i) {
        XcbReply<xcb_randr_get_crtc_info_reply_t> info(
            xcb_randr_get_crtc_info_reply(c, crtcCookies[static_cast<std::size_t>(i)], nullptr));
        if (!info) {
            continue;
        }
        Snapshot::Crtc crtc{crtcs[i],     info->x,    info->y,        info->width,
                            info->height, info->mode, info->rotation, {}};
        const auto* crtcOutputs = xcb_randr_get_crtc_info_outputs(info.get());
        crtc.outputs.assign(crtcOutputs,
                            crtcOutputs + xcb_randr_get_crtc_info_outputs_length(info.get()));
        snapshot.crtcs.emplace(crtc.id, std::move(crtc));
    }
    XcbReply<xcb_randr_get_output_primary_reply_t> primary(
        xcb_randr_get_output_primary_reply(c, primaryCookie, nullptr));
    snapshot.primary = primary ? primary->output : 0;

    if (monitors_) {
        XcbReply<xcb_randr_get_monitors_reply_t> monitors(
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 0), nullptr));
        if (monitors) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                snapshot.monitors.push_back(
                    {it.data->name, {it.data->x, it.data->y, it.data->width, it.data->height}});
            }
        }
        // A virtual monitor deleted by someone else is no display any more.
        for (const auto& [id, virtualMonitor] : virtualMonitors_) {
            for (const auto& monitor : snapshot.monitors) {
                if (virtualMonitor.shown && monitor.name == virtualMonitor.atom) {
                    snapshot.monitorDisplays.emplace(id, monitor.rect);
                }
            }
        }
    }
    return snapshot;
}

DisplayError X11DisplayServices::list(bool activeOnly, std::uint32_t capacity, DisplayID* ids,
                                      std::uint32_t* count) const {
    if (count == nullptr || (capacity > 0 && ids == nullptr)) {
        return DisplayError::illegalArgument;
    }
    const auto& snapshot = view();
    if (!snapshot.valid) {
        return DisplayError::invalidConnection;
    }
    std::vector<DisplayID> all = snapshot.active();
    if (!activeOnly) {
        for (const auto& output : snapshot.outputs) {
            // A virtual display's output we let go is gone, whatever the driver still reports.
            if (output.connected && !output.spare &&
                std::find(all.begin(), all.end(), output.id) == all.end()) {
                all.push_back(output.id);
            }
        }
    }
    // The main display first, as the platform lists it.
    const auto mainID = snapshot.main();
    std::stable_partition(all.begin(), all.end(), [mainID](DisplayID id) { return id == mainID; });
    if (capacity == 0) {
        *count = static_cast<std::uint32_t>(all.size());
        return DisplayError::success;
    }
    const auto filled = std::min<std::size_t>(capacity, all.size());
    std::copy_n(all.begin(), filled, ids);
    *count = static_cast<std::uint32_t>(filled);
    return DisplayError::success;
}

DisplayError X11DisplayServices::activeDisplayList(std::uint32_t capacity, DisplayID* ids,
                                                   std::uint32_t* count) {
    return list(true, capacity, ids, count);
}

DisplayError X11DisplayServices::onlineDisplayList(std::uint32_t capacity, DisplayID* ids,
                                                   std::uint32_t* count) {
    return list(false, capacity, ids, count);
}

DisplayID X11DisplayServices::mainDisplay() const {
    return view().main();
}

DisplayPoint X11DisplayServices::originInRoot() const {
    const auto origin = view().origin();
    return {static_cast<double>(origin.first), static_cast<double>(origin.second)};
}

DisplayRect X11DisplayServices::bounds(DisplayID display) const {
    const auto& snapshot = view();
    const auto rect = snapshot.rectOf(display);
    if (!rect) {
        return {};
    }
    const auto origin = snapshot.origin();
    return {static_cast<double>(rect->x - origin.first),
            static_cast<double>(rect->y - origin.second), static_cast<double>(rect->width),
            static_cast<double>(rect->height)};
}

namespace {

// A virtual monitor's modes are the ones it was given, numbered from 1 in their order.
DisplayMode monitorMode(const VirtualDisplayModeSpec& spec, std::size_t index) {
    return {static_cast<std::uint32_t>(index + 1),
            spec.width,
            spec.height,
            spec.width,
            spec.height,
            spec.refreshRate,
            true};
}

} // namespace

std::vector<DisplayMode> X11DisplayServices::allModes(DisplayID display, bool) const {
    std::vector<DisplayMode> result;
    if (auto monitor = virtualMonitors_.find(display); monitor != virtualMonitors_.end()) {
        for (std::size_t i = 0; i < monitor->second.modes.size(); ++i) {
            result.push_back(monitorMode(monitor->second.modes[i], i));
        }
        return result;
    }
    const auto& snapshot = view();
    if (const auto* output = snapshot.output(display)) {
        for (const auto id : output->modes) {
            auto mode = snapshot.modes.find(id);
            if (mode != snapshot.modes.end()) {
                const auto& m = mode->second;
                result.push_back({m.id, m.width, m.height, m.width, m.height, m.refresh, true});
            }
        }
    }
    return result;
}

std::optional<DisplayMode> X11DisplayServices::currentMode(DisplayID display) const {
    const auto& snapshot = view();
    if (auto monitor = virtualMonitors_.find(display); monitor != virtualMonitors_.end()) {
        const auto rect = snapshot.rectOf(display);
        if (!rect) {
            return std::nullopt;
        }
        const auto& modes = monitor->second.modes;
        for (std::size_t i = 0; i < modes.size(); ++i) {
            if (std::cmp_equal(modes[i].width, rect->width) &&
                std::cmp_equal(modes[i].height, rect->height)) {
                return monitorMode(modes[i], i);
            }
        }
        // Resized by someone else to a size it was not given.
        return DisplayMode{0, rect->width, rect->height, rect->width, rect->height, 0, true};
    }
    const auto* crtc = snapshot.crtcOf(display);
    if (crtc == nullptr) {
        return std::nullopt;
    }
    auto mode = snapshot.modes.find(crtc->mode);
    if (mode == snapshot.modes.end()) {
        return std::nullopt;
    }
    const auto& m = mode->second;
    // The mode's own sides, whatever the CRTC's rotation: the bounds are what turn.
    return DisplayMode{m.id, m.width, m.height, m.width, m.height, m.refresh, true};
}

double X11DisplayServices::rotation(DisplayID display) const {
    const auto& snapshot = view();
    const auto* crtc = snapshot.crtcOf(display);
    return crtc != nullptr ? degreesOf(crtc->rotation) : 0;
}

DisplayID X11DisplayServices::mirrorsDisplay(DisplayID display) const {
    return view().masterOf(display);
}

bool X11DisplayServices::isInMirrorSet(DisplayID display) const {
    const auto& snapshot = view();
    if (snapshot.masterOf(display) != 0) {
        return true;
    }
    for (const auto other : snapshot.active()) {
        if (snapshot.masterOf(other) == display) {
            return true;
        }
    }
    return false;
}

bool X11DisplayServices::isMain(DisplayID display) const {
    return display != 0 && view().main() == display;
}

bool X11DisplayServices::isBuiltin(DisplayID display) const {
    const auto& snapshot = view();
    const auto* output = snapshot.output(display);
    if (output == nullptr) {
        return false;
    }
    for (const char* prefix : {"eDP", "LVDS", "DSI"}) {
        if (output->name.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

DisplaySizeMillimetres X11DisplayServices::screenSize(DisplayID display) const {
    const auto& snapshot = view();
    const auto shape = [&](DisplaySizeMillimetres size) {
        const auto rect = snapshot.rectOf(display);
        return rect ? orientedLike(size, rect->width, rect->height) : size;
    };
    if (auto found = virtualOutputs_.find(display); found != virtualOutputs_.end()) {
        return shape(found->second.size);
    }
    if (auto found = virtualMonitors_.find(display); found != virtualMonitors_.end()) {
        return shape(found->second.size);
    }
    const auto* output = snapshot.output(display);
    if (output == nullptr) {
        return {};
    }
    return {static_cast<double>(output->widthMm), static_cast<double>(output->heightMm)};
}

std::optional<std::string> X11DisplayServices::uuid(DisplayID display) const {
    if (auto found = virtualOutputs_.find(display); found != virtualOutputs_.end()) {
        return found->second.uuid;
    }
    if (auto found = virtualMonitors_.find(display); found != virtualMonitors_.end()) {
        return found->second.uuid;
    }
    const auto& snapshot = view();
    const auto* output = snapshot.output(display);
    if (output == nullptr) {
        return std::nullopt;
    }
    return hashedUUID("output:" + output->name);
}

// ---- Configuration transactions ----------------------------------------------------------

BeginConfigurationResult X11DisplayServices::beginConfiguration() {
    const auto serial = nextConfiguration_++;
    pending_.emplace(serial, std::make_unique<Pending>());
    return {DisplayError::success, ConfigurationRef{serial}};
}

DisplayError X11DisplayServices::configureMode(ConfigurationRef configuration, DisplayID display,
                                               const DisplayMode& mode) {
    auto found = pending_.find(configuration.serial);
    if (found == pending_.end()) {
        return DisplayError::illegalArgument;
    }
    const auto modes = allModes(display, true);
    if (std::none_of(modes.begin(), modes.end(),
                     [&mode](const DisplayMode& m) { return m.modeID == mode.modeID; })) {
        return DisplayError::illegalArgument;
    }
    found->second->modes[display] = mode.modeID;
    return DisplayError::success;
}

DisplayError X11DisplayServices::configureOrigin(ConfigurationRef configuration, DisplayID display,
                                                 std::int32_t x, std::int32_t y) {
    auto found = pending_.find(configuration.serial);
    if (found == pending_.end()) {
        return DisplayError::illegalArgument;
    }
    if (!view().rectOf(display)) {
        return DisplayError::illegalArgument;
    }
    found->second->origins[display] = {x, y};
    return DisplayError::success;
}

DisplayError X11DisplayServices::configureMirror(ConfigurationRef configuration, DisplayID display,
                                                 DisplayID master) {
    auto found = pending_.find(configuration.serial);
    if (found == pending_.end()) {
        return DisplayError::illegalArgument;
    }
    const auto& snapshot = view();
    if (!snapshot.rectOf(display) ||
        (master != 0 && (master == display || !snapshot.rectOf(master)))) {
        return DisplayError::illegalArgument;
    }
    found->second->mirrors[display] = master;
    return DisplayError::success;
}

DisplayError X11DisplayServices::cancelConfiguration(ConfigurationRef configuration) {
    return pending_.erase(configuration.serial) > 0 ? DisplayError::success
                                                    : DisplayError::illegalArgument;
}

bool X11DisplayServices::fitScreen(const Snapshot& snapshot, std::optional<DisplayRect> extra) {
    std::int32_t width = 1;
    std::int32_t height = 1;
    for (const auto& [id, crtc] : snapshot.crtcs) {
        if (crtc.mode != 0) {
            width = std::max(width, crtc.x + crtc.width);
            height = std::max(height, crtc.y + crtc.height);
        }
    }
    for (const auto& monitor : snapshot.monitors) {
        width = std::max(width, monitor.rect.x + monitor.rect.width);
        height = std::max(height, monitor.rect.y + monitor.rect.height);
    }
    if (extra) {
        width = std::max(width, static_cast<std::int32_t>(extra->x + extra->width));
        height = std::max(height, static_cast<std::int32_t>(extra->y + extra->height));
    }
    auto* c = connection_->get();
    const auto density = watcher_ ? watcher_->density() : openingDensity_;
    XcbReply<xcb_generic_error_t> error(
        xcb_request_check(c, xcb_randr_set_screen_size_checked(
                                 c, connection_->root(), static_cast<std::uint16_t>(width),
                                 static_cast<std::uint16_t>(height), millimetres(width, density.x),
                                 millimetres(height, density.y))));
    return !error;
}

void X11DisplayServices::moveLayoutToOrigin() {
    auto* c = connection_->get();
    auto snapshot = read();
    if (!snapshot.valid) {
        return;
    }
    std::int32_t left = INT32_MAX;
    std::int32_t top = INT32_MAX;
    for (const auto id : snapshot.active()) {
        const auto rect = *snapshot.rectOf(id);
        left = std::min(left, rect.x);
        top = std::min(top, rect.y);
    }
    if (left == INT32_MAX || (left == 0 && top == 0)) {
        return;
    }
    // Every display moves by the same amount, so none moves in global points; moving up and
    // left keeps each CRTC inside the screen as it is until the screen is fitted.
    std::vector<std::uint32_t> crtcs;
    for (const auto& [id, crtc] : snapshot.crtcs) {
        if (crtc.mode != 0) {
            crtcs.push_back(id);
        }
    }
    for (const auto id : crtcs) {
        const auto& crtc = snapshot.crtcs.at(id);
        if (!setCrtc(c, snapshot, id, crtc.x - left, crtc.y - top, crtc.mode, crtc.rotation,
                     crtc.outputs)) {
            log_.error("could not move CRTC %{public}u to the screen's origin", id);
        }
        snapshot = read();
    }
    for (auto& [id, monitor] : virtualMonitors_) {
        const auto found = snapshot.monitorDisplays.find(id);
        if (!monitor.shown || found == snapshot.monitorDisplays.end()) {
            continue;
        }
        auto rect = found->second;
        rect.x -= left;
        rect.y -= top;
        deleteMonitor(c, connection_->root(), monitor.atom);
        if (!setMonitor(c, connection_->root(), monitor.atom, rect, monitor.size)) {
            setMonitor(c, connection_->root(), monitor.atom, found->second, monitor.size);
        }
    }
}

DisplayError X11DisplayServices::completeConfiguration(ConfigurationRef configuration,
                                                       ConfigureOption) {
    const Forget forget{*this};
    runtime_.assertMainThread("X11DisplayServices::completeConfiguration");
    auto found = pending_.find(configuration.serial);
    if (found == pending_.end()) {
        return DisplayError::illegalArgument;
    }
    const auto pending = std::move(found->second);
    pending_.erase(found);

    auto* c = connection_->get();
    ServerGrab grab(c);
    const auto snapshot = read();
    if (!snapshot.valid) {
        return DisplayError::invalidConnection;
    }
    const auto contents = contentsOfScreens(snapshot);
    const auto origin = snapshot.origin();
    struct Target {
        std::uint32_t crtc = 0;
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::int32_t width = 0;
        std::int32_t height = 0;
        std::uint32_t mode = 0;
        std::uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
        std::vector<std::uint32_t> outputs;
        // A virtual monitor has no CRTC: its rectangle is all there is.
        bool monitor = false;
    };
    std::map<DisplayID, Target> targets;
    for (const auto id : snapshot.active()) {
        if (const auto* crtc = snapshot.crtcOf(id)) {
            targets[id] = {crtc->id,     crtc->x,    crtc->y,        crtc->width,
                           crtc->height, crtc->mode, crtc->rotation, crtc->outputs};
        } else {
            const auto rect = *snapshot.rectOf(id);
            targets[id] = {0, rect.x, rect.y, rect.width, rect.height, 0, 0, {}, true};
        }
    }
    // A display configured here may have gone meanwhile (removed, or edited by someone else).
    const auto gone = [&](DisplayID id) { return !targets.contains(id); };
    if (std::any_of(pending->modes.begin(), pending->modes.end(),
                    [&](const auto& entry) { return gone(entry.first); }) ||
        std::any_of(pending->origins.begin(), pending->origins.end(),
                    [&](const auto& entry) { return gone(entry.first); }) ||
        std::any_of(pending->mirrors.begin(), pending->mirrors.end(), [&](const auto& entry) {
            return gone(entry.first) || (entry.second != 0 && gone(entry.second));
        })) {
        return DisplayError::cannotComplete;
    }
    for (const auto& [id, mode] : pending->modes) {
        auto& target = targets.at(id);
        if (target.monitor) {
            const auto& modes = virtualMonitors_.at(id).modes;
            if (mode == 0 || mode > modes.size()) {
                return DisplayError::cannotComplete;
            }
            target.width = static_cast<std::int32_t>(modes[mode - 1].width);
            target.height = static_cast<std::int32_t>(modes[mode - 1].height);
            continue;
        }
        auto info = snapshot.modes.find(mode);
        if (info == snapshot.modes.end()) {
            return DisplayError::cannotComplete;
        }
        const bool turned =
            (target.rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) != 0;
        target.mode = mode;
        target.width = turned ? info->second.height : info->second.width;
        target.height = turned ? info->second.width : info->second.height;
    }
    for (const auto& [id, point] : pending->origins) {
        targets.at(id).x = point.first + origin.first;
        targets.at(id).y = point.second + origin.second;
    }
    for (const auto& [id, master] : pending->mirrors) {
        auto& target = targets.at(id);
        if (master != 0) {
            target.x = targets.at(master).x;
            target.y = targets.at(master).y;
        } else if (snapshot.masterOf(id) != 0 && !pending->origins.contains(id)) {
            // Out of the mirror set: flush right of the others.
            std::int32_t right = 0;
            for (const auto& [otherID, other] : targets) {
                if (otherID != id) {
                    right = std::max(right, other.x + other.width);
                }
            }
            target.x = right;
        }
    }
    // The root window has no negative coordinates: the layout moves so that it starts at 0.
    std::int32_t left = INT32_MAX;
    std::int32_t top = INT32_MAX;
    std::int32_t right = 1;
    std::int32_t bottom = 1;
    for (const auto& [id, target] : targets) {
        left = std::min(left, target.x);
        top = std::min(top, target.y);
    }
    for (auto& [id, target] : targets) {
        target.x -= left == INT32_MAX ? 0 : left;
        target.y -= top == INT32_MAX ? 0 : top;
        right = std::max(right, target.x + target.width);
        bottom = std::max(bottom, target.y + target.height);
    }
    // Grow first, set the CRTCs, then fit the screen to what they cover.
    if (!fitScreen(snapshot,
                   DisplayRect{0, 0, static_cast<double>(right), static_cast<double>(bottom)})) {
        return DisplayError::rangeCheck;
    }
    // All or nothing: a step that fails puts back the CRTCs and monitors already changed.
    auto current = read();
    std::vector<std::uint32_t> changedCrtcs;
    std::vector<DisplayID> changedMonitors;
    const auto putBack = [&] {
        for (auto crtc = changedCrtcs.rbegin(); crtc != changedCrtcs.rend(); ++crtc) {
            const auto& before = snapshot.crtcs.at(*crtc);
            setCrtc(c, read(), before.id, before.x, before.y, before.mode, before.rotation,
                    before.outputs);
        }
        for (const auto id : changedMonitors) {
            const auto& monitor = virtualMonitors_.at(id);
            deleteMonitor(c, connection_->root(), monitor.atom);
            setMonitor(c, connection_->root(), monitor.atom, *snapshot.rectOf(id), monitor.size);
        }
        fitScreen(read(), std::nullopt);
        return DisplayError::cannotComplete;
    };
    for (const auto& [id, target] : targets) {
        if (target.monitor) {
            continue;
        }
        const auto& before = snapshot.crtcs.at(target.crtc);
        if (before.x == target.x && before.y == target.y && before.mode == target.mode) {
            continue;
        }
        if (!setCrtc(c, current, target.crtc, target.x, target.y, target.mode, target.rotation,
                     target.outputs)) {
            return putBack();
        }
        changedCrtcs.push_back(target.crtc);
        current = read();
    }
    // A monitor is changed by setting it again under its name, which the server refuses while
    // the old one stands: delete it first, and put the old one back when the new one fails.
    for (const auto& [id, target] : targets) {
        const Snapshot::Rect rect{target.x, target.y, target.width, target.height};
        const auto before = *snapshot.rectOf(id);
        if (!target.monitor || rect == before) {
            continue;
        }
        const auto& monitor = virtualMonitors_.at(id);
        deleteMonitor(c, connection_->root(), monitor.atom);
        if (!setMonitor(c, connection_->root(), monitor.atom, rect, monitor.size)) {
            setMonitor(c, connection_->root(), monitor.atom, before, monitor.size);
            return putBack();
        }
        changedMonitors.push_back(id);
    }
    for (const auto& [id, target] : targets) {
        if (!target.monitor && pending->modes.contains(id)) {
            showMillimetres(id, target.width, target.height);
        }
    }
    fitScreen(read(), std::nullopt);
    follow(contents, snapshot, read());
    return DisplayError::success;
}

// ---- Virtual displays --------------------------------------------------------------------

std::unique_ptr<VirtualDisplay>
X11DisplayServices::makeVirtualDisplay(const VirtualDisplayDescriptor& descriptor) {
    const Forget forget{*this};
    if (connection_->failed()) {
        lastVirtualError_ = DisplayError::invalidConnection;
        return nullptr;
    }
    runtime_.assertMainThread("X11DisplayServices::makeVirtualDisplay");
    const auto snapshot = read();
    for (const auto& output : snapshot.outputs) {
        if (output.crtc != 0 || (output.connected && !output.spare) ||
            virtualOutputs_.contains(output.id)) {
            continue;
        }
        const bool hasFreeCrtc =
            std::any_of(output.crtcs.begin(), output.crtcs.end(), [&](std::uint32_t id) {
                auto crtc = snapshot.crtcs.find(id);
                return crtc != snapshot.crtcs.end() && crtc->second.mode == 0 &&
                       crtc->second.outputs.empty();
            });
        if (!hasFreeCrtc) {
            continue;
        }
        virtualOutputs_[output.id] = {virtualUUID(descriptor), descriptor.name,
                                      descriptor.sizeInMillimetres, std::nullopt};
        lastVirtualError_ = DisplayError::success;
        terminationHandlers_[output.id] = descriptor.terminationHandler;
        return std::make_unique<Virtual>(*this, output.id);
    }
    if (monitors_) {
        return makeVirtualMonitor(descriptor, snapshot);
    }
    lastVirtualError_ = DisplayError::noneAvailable;
    log_.error("no spare RandR output with a free CRTC for a virtual display");
    return nullptr;
}

std::unique_ptr<VirtualDisplay>
X11DisplayServices::makeVirtualMonitor(const VirtualDisplayDescriptor& descriptor,
                                       const Snapshot& snapshot) {
    auto* c = connection_->get();
    // A name no output and no monitor carries now.
    std::string name;
    xcb_atom_t atom = XCB_NONE;
    while (atom == XCB_NONE) {
        name = std::string(monitorPrefix) + std::to_string(nextMonitor_++);
        if (std::any_of(snapshot.outputs.begin(), snapshot.outputs.end(),
                        [&](const auto& output) { return output.name == name; })) {
            continue;
        }
        XcbReply<xcb_intern_atom_reply_t> interned(xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr));
        if (!interned) {
            lastVirtualError_ = DisplayError::invalidConnection;
            return nullptr;
        }
        if (std::none_of(snapshot.monitors.begin(), snapshot.monitors.end(),
                         [&](const auto& monitor) { return monitor.name == interned->atom; })) {
            atom = interned->atom;
        }
    }
    // An XID of our own that names no resource: it cannot be taken for an output's.
    const DisplayID id = xcb_generate_id(c);
    virtualMonitors_[id] = {
        atom, name, virtualUUID(descriptor), descriptor.name, descriptor.sizeInMillimetres,
        {},   false};
    lastVirtualError_ = DisplayError::success;
    log_.notice("no spare RandR output: the virtual display is the RandR monitor %{public}s over "
                "an enlarged screen, which Xinerama window managers and Qt 6 programs see, but "
                "GTK and Qt 5 programs and the GNOME and KDE desktops do not",
                name);
    terminationHandlers_[id] = descriptor.terminationHandler;
    return std::make_unique<Virtual>(*this, id);
}

namespace {

// The order in which a display's modes are tried: the sides it shows already when the list
// still has them (settings applied again keep the display as it is); then the landscape modes up
// to 2560 × 1600, where a display with the default settings settles, so that a display awaiting
// its tablet neither stands on end nor grows the screen by more than it needs; then the rest.
// Within each, the largest first, the earlier of two equals first.
std::vector<std::size_t>
modePreference(const VirtualDisplaySettings& settings,
               std::optional<std::pair<std::int32_t, std::int32_t>> shown) {
    std::vector<std::size_t> order(settings.modes.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    const auto area = [&](std::size_t i) {
        return static_cast<std::uint64_t>(settings.modes[i].width) * settings.modes[i].height;
    };
    const auto startsWith = [&](std::size_t i) {
        const auto& spec = settings.modes[i];
        return spec.width >= spec.height && spec.width <= 2560 && spec.height <= 1600;
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (startsWith(a) != startsWith(b)) {
            return startsWith(a);
        }
        return area(a) > area(b);
    });
    if (shown) {
        const auto same = std::find_if(order.begin(), order.end(), [&](std::size_t i) {
            return std::cmp_equal(settings.modes[i].width, shown->first) &&
                   std::cmp_equal(settings.modes[i].height, shown->second);
        });
        if (same != order.end()) {
            std::rotate(order.begin(), same, std::next(same));
        }
    }
    return order;
}

bool validModes(const VirtualDisplaySettings& settings) {
    return !settings.modes.empty() &&
           std::all_of(settings.modes.begin(), settings.modes.end(), [](const auto& spec) {
               return spec.width > 0 && spec.height > 0 && spec.width <= 32767 &&
                      spec.height <= 32767 && spec.refreshRate > 0;
           });
}

} // namespace

DisplayError X11DisplayServices::enableMonitor(DisplayID display,
                                               const VirtualDisplaySettings& settings) {
    const Forget forget{*this};
    auto& monitor = virtualMonitors_.at(display);
    if (!validModes(settings)) {
        lastVirtualError_ = DisplayError::illegalArgument;
        return lastVirtualError_;
    }
    auto* c = connection_->get();
    const auto root = connection_->root();
    ServerGrab grab(c);
    const auto snapshot = read();
    if (!snapshot.valid) {
        lastVirtualError_ = DisplayError::invalidConnection;
        return lastVirtualError_;
    }
    // Settings applied again keep the display where it is; a new one goes flush right of the
    // others at the main display's top.
    const auto before = snapshot.rectOf(display);
    const auto fail = [&](DisplayError error) {
        fitScreen(read(), std::nullopt);
        lastVirtualError_ = error;
        return error;
    };
    // The largest mode the screen can grow to hold. Xvfb's screen, for one, cannot grow past
    // the size it started with.
    std::optional<Snapshot::Rect> chosen;
    for (const auto index :
         modePreference(settings, before ? std::optional(std::pair{before->width, before->height})
                                         : std::nullopt)) {
        const auto& spec = settings.modes[index];
        const Snapshot::Rect rect{
            before ? before->x : snapshot.right(), before ? before->y : snapshot.origin().second,
            static_cast<std::int32_t>(spec.width), static_cast<std::int32_t>(spec.height)};
        if (rect.x + rect.width <= 32767 && rect.y + rect.height <= 32767 &&
            fitScreen(snapshot,
                      DisplayRect{static_cast<double>(rect.x), static_cast<double>(rect.y),
                                  static_cast<double>(rect.width),
                                  static_cast<double>(rect.height)})) {
            chosen = rect;
            break;
        }
    }
    if (!chosen) {
        const auto& smallest = settings.modes[modePreference(settings, std::nullopt).back()];
        log_.error("the X screen cannot grow to hold a %{public}u×%{public}u display",
                   smallest.width, smallest.height);
        return fail(DisplayError::rangeCheck);
    }
    const auto rect = *chosen;
    if (before) {
        deleteMonitor(c, root, monitor.atom);
    }
    if (!setMonitor(c, root, monitor.atom, rect, monitor.size)) {
        if (before) {
            setMonitor(c, root, monitor.atom, *before, monitor.size);
        }
        return fail(connection_->failed() ? DisplayError::invalidConnection
                                          : DisplayError::cannotComplete);
    }
    // A smaller size leaves the screen larger than what it shows.
    fitScreen(read(), std::nullopt);
    monitor.shown = true;
    monitor.modes = settings.modes;
    lastVirtualError_ = DisplayError::success;
    return DisplayError::success;
}

void X11DisplayServices::releaseMonitor(DisplayID display) {
    const Forget forget{*this};
    auto entry = virtualMonitors_.find(display);
    if (entry == virtualMonitors_.end()) {
        return;
    }
    terminationHandlers_.erase(display);
    if (entry->second.shown && !connection_->failed()) {
        auto* c = connection_->get();
        ServerGrab grab(c);
        // What the display showed, which comes to the main screen once it is gone.
        const auto before = read();
        const auto contents = contentsOfScreens(before);
        // Gone already when someone else deleted it.
        deleteMonitor(c, connection_->root(), entry->second.atom);
        virtualMonitors_.erase(entry);
        moveLayoutToOrigin();
        fitScreen(read(), std::nullopt);
        follow(contents, before, read());
        return;
    }
    virtualMonitors_.erase(entry);
}

DisplayError X11DisplayServices::enable(DisplayID outputID,
                                        const VirtualDisplaySettings& settings) {
    const Forget forget{*this};
    if (connection_->failed()) {
        lastVirtualError_ = DisplayError::invalidConnection;
        return lastVirtualError_;
    }
    if (virtualMonitors_.contains(outputID)) {
        return enableMonitor(outputID, settings);
    }
    auto entry = virtualOutputs_.find(outputID);
    if (entry == virtualOutputs_.end() || settings.modes.empty()) {
        return DisplayError::illegalArgument;
    }
    auto* c = connection_->get();
    ServerGrab grab(c);
    auto snapshot = read();
    const auto* output = snapshot.output(outputID);
    if (output == nullptr) {
        return DisplayError::invalidConnection;
    }

    // Marked before anything is made for it. The output's own millimetres are kept in the mark
    // and come back when it is let go.
    auto& virtualOutput = entry->second;
    if (!virtualOutput.ownMillimetres) {
        virtualOutput.ownMillimetres = {outputValue(c, outputID, widthMmAtom_).value_or(0),
                                        outputValue(c, outputID, heightMmAtom_).value_or(0)};
        const std::array<std::uint32_t, 2> own{virtualOutput.ownMillimetres->first,
                                               virtualOutput.ownMillimetres->second};
        xcb_randr_change_output_property(c, outputID, markAtom_, XCB_ATOM_INTEGER, 32,
                                         XCB_PROP_MODE_REPLACE, 2, own.data());
    }

    std::vector<std::uint32_t> created;
    std::vector<std::uint32_t> added;
    const auto rollBack = [&](DisplayError error) {
        for (const auto mode : added) {
            xcb_randr_delete_output_mode(c, outputID, mode);
        }
        for (const auto mode : created) {
            xcb_randr_destroy_mode(c, mode);
        }
        fitScreen(read(), std::nullopt);
        lastVirtualError_ = error;
        return error;
    };

    // The display's modes: one the server already has under the same name is reused, as it
    // refuses a second.
    std::vector<std::uint32_t> modes;
    for (const auto& spec : settings.modes) {
        if (spec.width == 0 || spec.height == 0 || spec.width > 32767 || spec.height > 32767 ||
            !(spec.refreshRate > 0)) {
            return rollBack(DisplayError::illegalArgument);
        }
        const auto name = modeName(spec.width, spec.height, spec.refreshRate);
        std::uint32_t id = 0;
        for (const auto& [modeID, mode] : snapshot.modes) {
            if (mode.name == name) {
                id = modeID;
            }
        }
        if (id == 0) {
            auto info = reducedBlankingMode(spec.width, spec.height, spec.refreshRate);
            info.name_len = static_cast<std::uint16_t>(name.size());
            XcbReply<xcb_randr_create_mode_reply_t> reply(xcb_randr_create_mode_reply(
                c,
                xcb_randr_create_mode(c, connection_->root(), info,
                                      static_cast<std::uint32_t>(name.size()), name.data()),
                nullptr));
            if (!reply) {
                return rollBack(DisplayError::cannotComplete);
            }
            id = reply->mode;
            created.push_back(id);
        }
        if (std::find(output->modes.begin(), output->modes.end(), id) == output->modes.end() &&
            std::find(added.begin(), added.end(), id) == added.end()) {
            XcbReply<xcb_generic_error_t> error(
                xcb_request_check(c, xcb_randr_add_output_mode_checked(c, outputID, id)));
            if (error) {
                return rollBack(DisplayError::cannotComplete);
            }
            added.push_back(id);
        }
        modes.push_back(id);
    }
    snapshot = read();
    output = snapshot.output(outputID);

    // A free CRTC, and the place flush right of the others at the main display's top.
    std::uint32_t crtc = output->crtc;
    if (crtc == 0) {
        for (const auto id : output->crtcs) {
            auto found = snapshot.crtcs.find(id);
            if (found != snapshot.crtcs.end() && found->second.mode == 0 &&
                found->second.outputs.empty()) {
                crtc = id;
                break;
            }
        }
    }
    if (crtc == 0) {
        return rollBack(DisplayError::noneAvailable);
    }
    std::int32_t x = 0;
    std::int32_t y = snapshot.origin().second;
    if (const auto* placed = snapshot.crtcOf(outputID)) {
        x = placed->x;
        y = placed->y;
    } else {
        x = snapshot.right();
    }
    // The largest mode the framebuffer can hold: the driver refuses what its memory cannot.
    std::optional<std::size_t> chosen;
    const auto* shown = snapshot.crtcOf(outputID);
    const auto shownMode =
        shown != nullptr ? snapshot.modes.find(shown->mode) : snapshot.modes.end();
    for (const auto index :
         modePreference(settings, shownMode != snapshot.modes.end()
                                      ? std::optional(std::pair<std::int32_t, std::int32_t>{
                                            shownMode->second.width, shownMode->second.height})
                                      : std::nullopt)) {
        const auto& spec = settings.modes[index];
        const DisplayRect rect{static_cast<double>(x), static_cast<double>(y),
                               static_cast<double>(spec.width), static_cast<double>(spec.height)};
        if (rect.x + rect.width <= 32767 && rect.y + rect.height <= 32767 &&
            fitScreen(snapshot, rect)) {
            chosen = index;
            break;
        }
    }
    if (!chosen) {
        const auto& smallest = settings.modes[modePreference(settings, std::nullopt).back()];
        log_.error("the X screen cannot grow to hold a %{public}u×%{public}u display",
                   smallest.width, smallest.height);
        return rollBack(DisplayError::rangeCheck);
    }
    if (!setCrtc(c, read(), crtc, x, y, modes[*chosen], XCB_RANDR_ROTATION_ROTATE_0, {outputID})) {
        return rollBack(DisplayError::cannotComplete);
    }
    // The physical size clients see (the dummy driver reports 0 × 0 mm, and toolkits then
    // cannot tell the DPI).
    showMillimetres(outputID, static_cast<std::int32_t>(settings.modes[*chosen].width),
                    static_cast<std::int32_t>(settings.modes[*chosen].height));
    madeModes_.insert(created.begin(), created.end());
    lastVirtualError_ = DisplayError::success;
    return DisplayError::success;
}

void X11DisplayServices::release(DisplayID outputID) {
    const Forget forget{*this};
    if (virtualMonitors_.contains(outputID)) {
        releaseMonitor(outputID);
        return;
    }
    auto entry = virtualOutputs_.find(outputID);
    if (entry == virtualOutputs_.end()) {
        return;
    }
    terminationHandlers_.erase(outputID);
    auto* c = connection_->get();
    // With the server gone, so is all it held: there is nothing to take away.
    if (!connection_->failed()) {
        ServerGrab grab(c);
        const auto snapshot = read();
        // What the display showed, which comes to the main screen once it is gone.
        const auto contents = contentsOfScreens(snapshot);
        if (const auto* output = snapshot.output(outputID)) {
            if (output->crtc != 0) {
                setCrtc(c, snapshot, output->crtc, 0, 0, XCB_NONE, XCB_RANDR_ROTATION_ROTATE_0, {});
            }
            for (const auto mode : output->modes) {
                xcb_randr_delete_output_mode(c, outputID, mode);
            }

            // The mark stays, so that this host and the next take the output as spare again.
            if (const auto own = entry->second.ownMillimetres) {
                setOutputValue(c, outputID, widthMmAtom_, own->first);
                setOutputValue(c, outputID, heightMmAtom_, own->second);
            }
        }
        // A mode another output still offers stays; the server refuses to destroy it. It goes
        // with the last display that offers it, whichever display made it.
        const auto badMode = static_cast<std::uint8_t>(randrErrorBase_ + XCB_RANDR_BAD_MODE);
        for (auto mode = madeModes_.begin(); mode != madeModes_.end() && !connection_->failed();) {
            XcbReply<xcb_generic_error_t> refused(
                xcb_request_check(c, xcb_randr_destroy_mode_checked(c, *mode)));
            mode = refused && refused->error_code != badMode ? std::next(mode)
                                                             : madeModes_.erase(mode);
        }
        moveLayoutToOrigin();
        fitScreen(read(), std::nullopt);
        follow(contents, snapshot, read());
    }
    virtualOutputs_.erase(entry);
}

void X11DisplayServices::showMillimetres(DisplayID outputID, std::int32_t width,
                                         std::int32_t height) {
    auto entry = virtualOutputs_.find(outputID);
    if (entry == virtualOutputs_.end()) {
        return;
    }
    const auto size = orientedLike(entry->second.size, width, height);
    auto* c = connection_->get();
    setOutputValue(c, outputID, widthMmAtom_,
                   static_cast<std::uint32_t>(std::lround(std::max(size.width, 0.0))));
    setOutputValue(c, outputID, heightMmAtom_,
                   static_cast<std::uint32_t>(std::lround(std::max(size.height, 0.0))));
}

// ---- The computer's screens keep their windows ------------------------------------------

namespace {

std::vector<std::uint32_t> cardinals(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                     xcb_atom_t type, std::uint32_t most) {
    std::vector<std::uint32_t> values;
    if (property == XCB_NONE) {
        return values;
    }
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, type, 0, most), nullptr));
    if (!reply || reply->format != 32) {
        return values;
    }
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    values.assign(data, data + xcb_get_property_value_length(reply.get()) / 4);
    return values;
}

std::int64_t overlap(const X11DisplayServices::Snapshot::Rect& a,
                     const X11DisplayServices::Snapshot::Rect& b) {
    const std::int64_t width = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const std::int64_t height = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return width > 0 && height > 0 ? width * height : 0;
}

// The active displays in global points, the computer's screens before our virtual displays.
std::vector<PlacedDisplay> placedDisplays(const X11DisplayServices::Snapshot& snapshot) {
    std::vector<PlacedDisplay> placed;
    const auto [originX, originY] = snapshot.origin();
    for (const bool virtualDisplays : {false, true}) {
        for (const auto id : snapshot.active()) {
            if (snapshot.ours.contains(id) != virtualDisplays) {
                continue;
            }
            const auto rect = *snapshot.rectOf(id);
            placed.push_back(
                {id,
                 {static_cast<double>(rect.x - originX), static_cast<double>(rect.y - originY),
                  static_cast<double>(rect.width), static_cast<double>(rect.height)},
                 virtualDisplays});
        }
    }
    return placed;
}

} // namespace

X11DisplayServices::ScreenContents
X11DisplayServices::contentsOfScreens(const Snapshot& snapshot) const {
    ScreenContents contents;
    auto* c = connection_->get();
    const auto root = connection_->root();
    std::vector<std::pair<std::uint32_t, Snapshot::Rect>> screens;
    std::vector<Snapshot::Rect> displays;
    for (const auto id : snapshot.active()) {
        const auto rect = *snapshot.rectOf(id);
        displays.push_back(rect);
        if (!snapshot.ours.contains(id)) {
            screens.emplace_back(id, rect);
        }
    }
    if (displays.empty()) {
        return contents;
    }
    const auto onSomeDisplay = [&](const Snapshot::Rect& rect) {
        return std::any_of(displays.begin(), displays.end(), [&](const Snapshot::Rect& display) {
            return overlap(rect, display) > 0;
        });
    };

    XcbReply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
    if (pointer) {
        // The computer's screen that shows it.
        std::int64_t most = 0;
        for (const auto& [id, screen] : screens) {
            if (const auto shared = overlap({pointer->root_x, pointer->root_y, 1, 1}, screen);
                shared > most) {
                contents.pointerScreen = id;
                most = shared;
            }
        }
        if (contents.pointerScreen != 0) {
            contents.pointer = ScreenContents::Item{
                XCB_NONE, false, pointer->root_x, pointer->root_y, 1, 1, std::nullopt};
        }
    }

    // The windows of the root: a window manager's frames, each around its client (the window
    // that carries WM_STATE), or the programs' own windows where none runs. Menus, tooltips and
    // pop-ups close on their own; input-only windows show nothing.
    const auto check = cardinals(c, root, atoms_.supportingWmCheck, XCB_ATOM_WINDOW, 1);
    const bool managed = !check.empty() && cardinals(c, check.front(), atoms_.supportingWmCheck,
                                                     XCB_ATOM_WINDOW, 1) == check;
    const auto hasState = [&](xcb_window_t window) {
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, atoms_.wmState, XCB_ATOM_ANY, 0, 1), nullptr));
        return reply && reply->type != XCB_NONE;
    };
    // A client the window manager keeps hidden (minimised, or on another desktop): its frame is
    // unmapped, but shows again where it is.
    const auto iconic = [&](xcb_window_t window) {
        constexpr std::uint32_t iconicState = 3;
        const auto state = cardinals(c, window, atoms_.wmState, XCB_ATOM_ANY, 1);
        return !state.empty() && state.front() == iconicState;
    };
    // The client inside a frame: the frame itself, or a window up to two levels down.
    const auto clientIn = [&](xcb_window_t frame) -> xcb_window_t {
        if (hasState(frame)) {
            return frame;
        }
        XcbReply<xcb_query_tree_reply_t> inner(
            xcb_query_tree_reply(c, xcb_query_tree(c, frame), nullptr));
        if (!inner) {
            return XCB_NONE;
        }
        const auto* windows = xcb_query_tree_children(inner.get());
        for (int i = 0; i < xcb_query_tree_children_length(inner.get()); ++i) {
            if (hasState(windows[i])) {
                return windows[i];
            }
            XcbReply<xcb_query_tree_reply_t> deeper(
                xcb_query_tree_reply(c, xcb_query_tree(c, windows[i]), nullptr));
            if (!deeper) {
                continue;
            }
            const auto* deepest = xcb_query_tree_children(deeper.get());
            for (int j = 0; j < xcb_query_tree_children_length(deeper.get()); ++j) {
                if (hasState(deepest[j])) {
                    return deepest[j];
                }
            }
        }
        return XCB_NONE;
    };
    XcbReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) {
        return contents;
    }
    const auto* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        XcbReply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
        if (!attributes || attributes->override_redirect != 0 ||
            attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT ||
            (attributes->map_state != XCB_MAP_STATE_VIEWABLE && !managed)) {
            continue;
        }
        XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr));
        if (!geometry) {
            continue;
        }
        const std::int32_t border = geometry->border_width;
        const Snapshot::Rect frame{geometry->x, geometry->y, geometry->width + 2 * border,
                                   geometry->height + 2 * border};
        if (!onSomeDisplay(frame)) {
            continue;
        }
        if (!managed) {
            contents.windows.push_back({children[i], false, geometry->x, geometry->y, frame.width,
                                        frame.height, std::nullopt});
            continue;
        }
        const auto client = clientIn(children[i]);
        if (client == XCB_NONE ||
            (attributes->map_state != XCB_MAP_STATE_VIEWABLE && !iconic(client))) {
            continue;
        }
        // Panels and the desktop are the window manager's to place.
        const auto types = cardinals(c, client, atoms_.windowType, XCB_ATOM_ATOM, 16);
        if (std::any_of(types.begin(), types.end(), [this](std::uint32_t type) {
                return type == atoms_.typeDock || type == atoms_.typeDesktop;
            })) {
            continue;
        }
        // Where its frame begins: the client's inside less the decorations its window manager
        // says it added; without a word from it, the frame window's own corner.
        XcbReply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, client, root, 0, 0), nullptr));
        const auto extents = cardinals(c, client, atoms_.frameExtents, XCB_ATOM_CARDINAL, 4);
        if (at && extents.size() == 4) {
            ScreenContents::Item item{client,
                                      true,
                                      at->dst_x - static_cast<std::int32_t>(extents[0]),
                                      at->dst_y - static_cast<std::int32_t>(extents[2]),
                                      frame.width,
                                      frame.height,
                                      std::nullopt};
            // WM_NORMAL_HINTS: its flags first, the window's gravity last of eighteen.
            constexpr std::uint32_t gravityGiven = 1U << 9;
            constexpr std::uint32_t staticGravity = 10;
            const auto hints =
                cardinals(c, client, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 18);
            if (hints.size() == 18 && (hints[0] & gravityGiven) != 0 &&
                hints[17] == staticGravity) {
                item.inside = std::pair{static_cast<std::int32_t>(extents[0]),
                                        static_cast<std::int32_t>(extents[2])};
            }
            contents.windows.push_back(item);
        } else {
            contents.windows.push_back(
                {client, true, geometry->x, geometry->y, frame.width, frame.height, std::nullopt});
        }
    }
    return contents;
}

void X11DisplayServices::follow(const ScreenContents& contents, const Snapshot& before,
                                const Snapshot& after) {
    auto* c = connection_->get();
    const auto shift = [&](std::uint32_t screen) -> std::optional<std::pair<int, int>> {
        const auto was = before.rectOf(screen);
        const auto is = after.rectOf(screen);
        if (!was || !is || (was->x == is->x && was->y == is->y)) {
            return std::nullopt;
        }
        return std::pair{is->x - was->x, is->y - was->y};
    };
    const int moved = moveWindows(contents, placedDisplays(before), before.origin(),
                                  placedDisplays(after), after.origin(), after.main());
    if (contents.pointer) {
        if (const auto by = shift(contents.pointerScreen)) {
            xcb_warp_pointer(
                c, XCB_NONE, connection_->root(), 0, 0, 0, 0,
                static_cast<std::int16_t>(std::clamp(contents.pointer->x + by->first, 0, 32767)),
                static_cast<std::int16_t>(std::clamp(contents.pointer->y + by->second, 0, 32767)));
        }
    }
    xcb_flush(c);
    if (moved > 0) {
        log_.info("windows moved with their displays: %{public}d", moved);
    }
}

void X11DisplayServices::moveWindowsOff(DisplayID display) {
    if (connection_->failed()) {
        return;
    }
    ServerGrab grab(connection_->get());
    const auto snapshot = read();
    if (!snapshot.rectOf(display)) {
        return;
    }
    const auto contents = contentsOfScreens(snapshot);
    const auto displays = placedDisplays(snapshot);
    auto without = displays;
    std::erase_if(without, [display](const PlacedDisplay& placed) { return placed.id == display; });
    if (without.empty()) {
        return;
    }
    // The computer's screens come first: the first of them stands in for a main display that
    // this one was.
    const DisplayID main = snapshot.main() != display ? snapshot.main() : without.front().id;
    const int moved =
        moveWindows(contents, displays, snapshot.origin(), without, snapshot.origin(), main);
    xcb_flush(connection_->get());
    log_.info("windows moved off a display no device shows: %{public}d", moved);
}

int X11DisplayServices::moveWindows(const ScreenContents& contents,
                                    const std::vector<PlacedDisplay>& displaysBefore,
                                    std::pair<std::int32_t, std::int32_t> originBefore,
                                    const std::vector<PlacedDisplay>& displaysAfter,
                                    std::pair<std::int32_t, std::int32_t> originAfter,
                                    DisplayID main) {
    auto* c = connection_->get();
    const auto [fromX, fromY] = originBefore;
    const auto [toX, toY] = originAfter;
    int moved = 0;
    for (const auto& window : contents.windows) {
        const DisplayRect frame{
            static_cast<double>(window.x - fromX), static_cast<double>(window.y - fromY),
            static_cast<double>(window.width), static_cast<double>(window.height)};
        const auto corner = followingCorner(frame, displaysBefore, displaysAfter, main);
        if (!corner) {
            continue;
        }
        const auto x = static_cast<std::int32_t>(std::lround(corner->x)) + toX;
        const auto y = static_cast<std::int32_t>(std::lround(corner->y)) + toY;
        if (x == window.x && y == window.y) {
            continue;
        }
        if (window.managed) {
            // North-west gravity: the frame's top left goes to (x, y), so the client inside it
            // comes back exactly where it was on its screen. (Static gravity would place the
            // client's border corner there, and a window manager has taken the client's own
            // border away: each move would shift it by that border.) A client that places itself
            // by its inside is moved so, to its inside's place: moved by its frame, the next
            // resize it asks for puts it off by its decorations (so Qt's windows are under
            // openbox). The source is a pager's, which window managers obey. On the change, a
            // window manager fits a maximised or full-screen window to the display that took its
            // screen's place in the root; asked to move it, it fits it to the screen at the place
            // asked for, so it goes back to its screen still maximised or full screen (so openbox
            // does).
            constexpr std::uint32_t northWestGravity = 1;
            constexpr std::uint32_t staticGravity = 10;
            constexpr std::uint32_t placed = (1U << 8) | (1U << 9) | (2U << 12);
            const auto [insideX, insideY] = window.inside.value_or(std::pair{0, 0});
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = window.id;
            message.type = atoms_.moveResizeWindow;
            message.data.data32[0] = (window.inside ? staticGravity : northWestGravity) | placed;
            message.data.data32[1] = static_cast<std::uint32_t>(x + insideX);
            message.data.data32[2] = static_cast<std::uint32_t>(y + insideY);
            xcb_send_event(c, 0, connection_->root(),
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT |
                               XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&message));
        } else {
            const std::uint32_t values[] = {static_cast<std::uint32_t>(x),
                                            static_cast<std::uint32_t>(y)};
            xcb_configure_window(c, window.id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
        }
        ++moved;
    }
    return moved;
}

// ---- Notices, screens, pointer -----------------------------------------------------------

ScreenObserverID X11DisplayServices::addScreenParametersObserver(std::function<void()> observer) {
    return watcher_ ? watcher_->add(std::move(observer)) : 0;
}

void X11DisplayServices::removeScreenParametersObserver(ScreenObserverID observer) {
    if (watcher_) {
        watcher_->remove(observer);
    }
}

std::vector<ScreenEntry> X11DisplayServices::screens() const {
    const auto& snapshot = view();
    std::vector<DisplayID> ids = snapshot.active();
    const auto mainID = snapshot.main();
    std::stable_partition(ids.begin(), ids.end(), [mainID](DisplayID id) { return id == mainID; });
    std::vector<ScreenEntry> result;
    for (const auto id : ids) {
        // Mirrors are one screen.
        if (snapshot.masterOf(id) != 0) {
            continue;
        }
        result.push_back({id, nameOf(snapshot, id)});
    }
    return result;
}

std::string X11DisplayServices::nameOf(const Snapshot& snapshot, DisplayID display) const {
    if (auto found = virtualOutputs_.find(display); found != virtualOutputs_.end()) {
        return found->second.name;
    }
    if (auto found = virtualMonitors_.find(display); found != virtualMonitors_.end()) {
        return found->second.name;
    }
    const auto* output = snapshot.output(display);
    return output != nullptr ? output->name : std::string();
}

std::uint32_t X11DisplayServices::pressedMouseButtons() const {
    auto* c = connection_->get();
    XcbReply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_->root()), nullptr));
    if (!pointer) {
        return 0;
    }
    std::uint32_t buttons = 0;
    if ((pointer->mask & XCB_BUTTON_MASK_1) != 0) {
        buttons |= 1U << 0;
    }
    if ((pointer->mask & XCB_BUTTON_MASK_3) != 0) {
        buttons |= 1U << 1;
    }
    if ((pointer->mask & XCB_BUTTON_MASK_2) != 0) {
        buttons |= 1U << 2;
    }
    return buttons;
}

std::optional<DisplayPoint> X11DisplayServices::pointerLocation() const {
    auto* c = connection_->get();
    XcbReply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_->root()), nullptr));
    if (!pointer) {
        return std::nullopt;
    }
    const auto origin = originInRoot();
    return DisplayPoint{pointer->root_x - origin.x, pointer->root_y - origin.y};
}

DisplayError X11DisplayServices::warpPointer(DisplayPoint point) {
    const auto origin = originInRoot();
    auto* c = connection_->get();
    xcb_warp_pointer(
        c, XCB_NONE, connection_->root(), 0, 0, 0, 0,
        static_cast<std::int16_t>(std::clamp(std::floor(point.x + origin.x), 0.0, 32767.0)),
        static_cast<std::int16_t>(std::clamp(std::floor(point.y + origin.y), 0.0, 32767.0)));
    xcb_flush(c);
    return DisplayError::success;
}

DisplayError X11DisplayServices::associateMouseAndCursor(bool) {
    // The X pointer is always the cursor.
    return DisplayError::success;
}

} // namespace orvane::platform
