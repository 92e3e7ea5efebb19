/*
 * Plays a display server in memory: it keeps displays, their layout, windows and a pointer, and
 * answers the display calls from them. Changes arrive as configuration transactions, as outside
 * edits or from a virtual display's handle; they write to the entries of displays_, and
 * normaliseLayout then restores a valid arrangement before noticeAfter posts the notice to the
 * observers. Ids stay in order_ and displays_ after a display has gone, and find() hides those
 * that are offline. Transactions are staged in open_ and take effect on completion. Work put off
 * to a later time holds a weak reference to alive_ and tests it before it touches the server.
 */
#include "Platform/displays/SimulatedDisplayServer.hpp"

#include "Platform/runtime/Observers.hpp"
#include "Platform/system/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace orvane::platform {

namespace {

std::string modeText(const DisplayMode& mode) {
    return sizeText(mode.width, mode.height) + " at " + sizeText(mode.pixelWidth, mode.pixelHeight);
}

// The refresh rate and mode id are left out, so among modes that differ in these alone the first
// one listed is the match. On the built-in screen the 120 Hz entry is found before the 60 Hz one
// of the same sides.
bool sameSides(const DisplayMode& mode, const SimulatedModeSpec& spec) {
    return mode.width == spec.width && mode.height == spec.height &&
           mode.pixelWidth == spec.pixelWidth && mode.pixelHeight == spec.pixelHeight;
}

SimulatedModeSpec sidesOf(const DisplayMode& mode) {
    return {mode.width, mode.height, mode.pixelWidth, mode.pixelHeight, mode.refreshRate,
            true,       false};
}

// Tells whether a rotation swaps width and height. The angle is reduced to one turn, rounded to
// whole degrees and folded into 0 to 179: 450 becomes 90, 270 becomes 90, and -90 becomes -90 +
// 180 = 90, all quarter turns; 359.7 rounds to 360 and gives 0.
bool quarterTurned(double degrees) {
    // fmod and llround give no usable number for infinity or NaN, so these count as not turned.
    if (!std::isfinite(degrees)) {
        return false;
    }
    const long long whole = std::llround(std::fmod(degrees, 360.0));
    return ((whole % 180) + 180) % 180 == 90;
}

// The comparisons are strict, so rectangles that share an edge do not overlap: one that starts at
// x 1512 beside one that is 1512 wide at 0 is free.
bool overlaps(const DisplayRect& a, const DisplayRect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

// Flush along an edge with a contact of positive length.
bool touches(const DisplayRect& a, const DisplayRect& b) {
    // Strict here too, which rules out a contact at a corner alone: a rectangle at (1512, 982)
    // does not touch one of 1512 by 982 at the origin. The exact comparison of edges works because
    // positions and sides are whole numbers held in doubles.
    const bool verticalOverlap = a.y < b.y + b.height && b.y < a.y + a.height;
    const bool horizontalOverlap = a.x < b.x + b.width && b.x < a.x + a.width;
    return (verticalOverlap && (a.x == b.x + b.width || a.x + a.width == b.x)) ||
           (horizontalOverlap && (a.y == b.y + b.height || a.y + a.height == b.y));
}

// Converting a double outside the target's range is undefined in C++, so the value is clamped
// first. A fraction is cut off towards zero.
std::int32_t clampToInt32(double value) {
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(value, low, high));
}

const char* optionText(ConfigureOption option) {
    switch (option) {
    case ConfigureOption::forAppOnly:
        return "forAppOnly";
    case ConfigureOption::forSession:
        return "forSession";
    case ConfigureOption::permanently:
        return "permanently";
    }
    return "?";
}

// A UUID text derived from the virtual display's vendor, product and serial, so that the same
// descriptor names the same display in every run.
std::string derivedUUID(std::uint32_t vendor, std::uint32_t product, std::uint32_t serial) {
    // FNV-1a over the twelve bytes of the three numbers, low byte first. Any change to the seeds,
    // the byte order or the argument order gives virtual displays new UUIDs, and arrangements
    // remembered under the old ones are no longer found.
    auto fnv = [](std::uint64_t seed, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        std::uint64_t hash = seed;
        for (std::uint32_t value : {a, b, c}) {
            for (int shift = 0; shift < 32; shift += 8) {
                hash ^= (value >> shift) & 0xFFu;
                hash *= 0x100000001B3ULL;
            }
        }
        return hash;
    };
    const std::uint64_t high = fnv(0xCBF29CE484222325ULL, vendor, product, serial);
    // The second half uses another seed and the reverse order of the numbers, so that it is not a
    // repeat of the first.
    const std::uint64_t low = fnv(0x84222325CBF29CE4ULL, serial, product, vendor);
    // 32 digits, 4 hyphens and the closing zero make 37.
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX",
                  static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xFFFF),
                  static_cast<unsigned>(high & 0xFFFF), static_cast<unsigned>(low >> 48),
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return text;
}

} // namespace

// The handle given to the owner of a virtual display. It holds an id rather than a pointer to the
// entry and passes its calls to the server. It may outlive the server: then it reports id 0,
// refuses settings and does nothing on destruction.
class SimulatedDisplayServer::SimVirtualDisplay final : public VirtualDisplay {
public:
    SimVirtualDisplay(SimulatedDisplayServer& server, DisplayID id)
        : server_(server)
        , alive_(server.alive_)
        , id_(id) {}
    // Destroying the handle is how a virtual display is released.
    ~SimVirtualDisplay() override {
        if (!alive_.expired()) {
            server_.releaseVirtual(id_);
        }
    }
    // The id is known from creation on, even while the display is on no list because no settings
    // were applied yet.
    DisplayID displayID() const override { return alive_.expired() ? 0 : id_; }
    bool applySettings(const VirtualDisplaySettings& settings) override {
        // The order matters: with the server gone, the left side is false and server_ is not
        // touched.
        return !alive_.expired() && server_.applyVirtualSettings(id_, settings);
    }
    void moveWindowsToMainScreen() override {
        if (!alive_.expired()) {
            server_.moveWindowsOff(id_);
        }
    }

private:
    SimulatedDisplayServer& server_;
    // Expires with the server's own alive_. It is tested before server_ is used, as a reference
    // cannot tell whether its object still exists.
    std::weak_ptr<int> alive_;
    DisplayID id_;
};

SimulatedDisplayServer::SimulatedDisplayServer(Runtime& runtime)
    : runtime_(runtime) {}

SimulatedDisplayServer::SimulatedDisplayServer(Runtime& runtime,
                                               const std::vector<SimulatedDisplaySpec>& displays)
    : runtime_(runtime) {
    // The layout is put in order once, after the last display is added, so that an early display
    // is not placed without regard to those still to come. No notice is posted for the starting
    // screens.
    for (const auto& spec : displays) {
        add(spec);
    }
    normaliseLayout();
}

SimulatedDisplayServer::~SimulatedDisplayServer() = default;

SimulatedDisplaySpec SimulatedDisplayServer::defaultBuiltinScreen() {
    SimulatedDisplaySpec spec;
    spec.uuid = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
    spec.name = "Built-in Display";
    spec.builtin = true;
    spec.sizeInMillimetres = {302, 196};
    // Each row is width and height in points, the same in pixels, refresh rate, usable for the
    // desktop, low-resolution duplicate. The last row has the first one's points with as many
    // pixels, so allModes lists it on request only.
    spec.modes = {
        {1512, 982, 3024, 1964, 120, true, false},  {1512, 982, 3024, 1964, 60, true, false},
        {1800, 1169, 3600, 2338, 120, true, false}, {1352, 878, 2704, 1756, 120, true, false},
        {1147, 745, 2294, 1490, 120, true, false},  {1512, 982, 1512, 982, 120, true, true},
    };
    // Index into the list above: 1512 by 982 points on 3024 by 1964 pixels at 120 Hz.
    spec.currentMode = 0;
    spec.main = true;
    return spec;
}

// ---- Lookup ---------------------------------------------------------------------------------

SimulatedDisplayServer::Display* SimulatedDisplayServer::find(DisplayID display) {
    // An offline display counts as unknown, though its entry stays in the map. Code that has to
    // reach a display before it first comes online, such as applyVirtualSettings, searches
    // displays_ itself.
    auto it = displays_.find(display);
    return it != displays_.end() && it->second.online ? &it->second : nullptr;
}

const SimulatedDisplayServer::Display* SimulatedDisplayServer::find(DisplayID display) const {
    auto it = displays_.find(display);
    return it != displays_.end() && it->second.online ? &it->second : nullptr;
}

// The rectangle in global points. Without a current mode it has a position but no size, which the
// layout and the window code take as a sign to leave the display out. A 2560 by 1440 mode turned
// by 90 degrees gives 1440 by 2560.
DisplayRect SimulatedDisplayServer::rectOf(const Display& display) {
    DisplayRect rect{static_cast<double>(display.x), static_cast<double>(display.y), 0, 0};
    if (display.current) {
        rect.width = static_cast<double>(display.current->width);
        rect.height = static_cast<double>(display.current->height);
        if (quarterTurned(display.rotation)) {
            std::swap(rect.width, rect.height);
        }
    }
    return rect;
}

// Enters a display under a fresh id, without layout or notice; callers run normaliseLayout
// afterwards, since the spec's origin may overlap another display.
DisplayID SimulatedDisplayServer::add(const SimulatedDisplaySpec& spec) {
    Display display;
    display.id = nextID_++;
    display.uuid = spec.uuid;
    display.name = spec.name;
    display.builtin = spec.builtin;
    display.size = spec.sizeInMillimetres;
    // Mode ids count from 1 within a display. The placeholder mode made elsewhere has id 0 and so
    // equals none of them.
    std::uint32_t modeID = 1;
    for (const auto& mode : spec.modes) {
        display.modes.push_back(
            {DisplayMode{modeID++, mode.width, mode.height, mode.pixelWidth, mode.pixelHeight,
                         mode.refreshRate, mode.usableForDesktop},
             mode.lowResolutionDuplicate});
    }
    // An index beyond the list leaves the display without a current mode.
    if (spec.currentMode && *spec.currentMode < display.modes.size()) {
        display.current = display.modes[*spec.currentMode].mode;
    }
    display.x = spec.x;
    display.y = spec.y;
    display.rotation = spec.rotation;
    // Read before the move below; the entry is handed over to the map there.
    const DisplayID id = display.id;
    displays_.emplace(id, std::move(display));
    order_.push_back(id);
    // The first display becomes main for want of another, and a later spec marked main takes over.
    // Of several marked ones the last wins.
    if (spec.main || main_ == 0) {
        main_ = id;
    }
    return id;
}

// A mirror of a mirror mirrors the set's source. Mirror sets are one level deep, so this takes
// at most one step; the bound only guards the walk.
DisplayID SimulatedDisplayServer::mirrorRoot(DisplayID display) const {
    // An unknown or offline id comes back unchanged, and so does 0, which lets callers pass
    // "mirrors nothing" through here.
    for (std::size_t steps = 0; steps <= displays_.size(); ++steps) {
        const Display* found = find(display);
        if (!found || found->mirrorOf == 0) {
            return display;
        }
        display = found->mirrorOf;
    }
    return display;
}

// ---- Lists and properties -------------------------------------------------------------------

std::optional<DisplayError> SimulatedDisplayServer::injected(Step step) {
    // Takes the oldest scripted failure of this step off its queue, so one failNext entry spoils
    // one call and the calls after it work again.
    auto it = failures_.find(step);
    if (it == failures_.end() || it->second.empty()) {
        return std::nullopt;
    }
    const DisplayError error = it->second.front();
    it->second.pop_front();
    return error;
}

DisplayError SimulatedDisplayServer::listCall(Step step, bool activeOnly, std::uint32_t capacity,
                                              DisplayID* ids, std::uint32_t* count) {
    // A scripted failure comes before the argument check and is used up even by a call without a
    // count.
    if (auto error = injected(step)) {
        return *error;
    }
    if (count == nullptr) {
        return DisplayError::illegalArgument;
    }
    std::uint32_t filled = 0;
    std::uint32_t total = 0;
    for (DisplayID id : order_) {
        const Display& display = displays_.at(id);
        if (!display.online || (activeOnly && !display.active)) {
            continue;
        }
        ++total;
        // With three displays on the list a call without a buffer reports 3, and a buffer of
        // capacity 2 receives the first two and reports 2.
        if (ids != nullptr && filled < capacity) {
            ids[filled++] = id;
        }
    }
    *count = ids == nullptr ? total : filled;
    return DisplayError::success;
}

DisplayError SimulatedDisplayServer::activeDisplayList(std::uint32_t capacity, DisplayID* ids,
                                                       std::uint32_t* count) {
    return listCall(Step::activeList, true, capacity, ids, count);
}

DisplayError SimulatedDisplayServer::onlineDisplayList(std::uint32_t capacity, DisplayID* ids,
                                                       std::uint32_t* count) {
    return listCall(Step::onlineList, false, capacity, ids, count);
}

// The stored id may belong to a display that is offline, and 0 is the answer then.
DisplayID SimulatedDisplayServer::mainDisplay() const {
    return find(main_) ? main_ : 0;
}

DisplayRect SimulatedDisplayServer::bounds(DisplayID display) const {
    const Display* found = find(display);
    return found ? rectOf(*found) : DisplayRect{};
}

std::vector<DisplayMode> SimulatedDisplayServer::allModes(DisplayID display,
                                                          bool includeLowResolution) const {
    std::vector<DisplayMode> modes;
    if (const Display* found = find(display)) {
        for (const auto& listed : found->modes) {
            if (includeLowResolution || !listed.lowResolutionDuplicate) {
                modes.push_back(listed.mode);
            }
        }
    }
    return modes;
}

std::optional<DisplayMode> SimulatedDisplayServer::currentMode(DisplayID display) const {
    const Display* found = find(display);
    return found ? found->current : std::nullopt;
}

double SimulatedDisplayServer::rotation(DisplayID display) const {
    const Display* found = find(display);
    return found ? found->rotation : 0;
}

DisplayID SimulatedDisplayServer::mirrorsDisplay(DisplayID display) const {
    const Display* found = find(display);
    return found ? found->mirrorOf : 0;
}

bool SimulatedDisplayServer::isInMirrorSet(DisplayID display) const {
    const Display* found = find(display);
    if (!found) {
        return false;
    }
    // A mirror knows its source, but a source keeps no list of its mirrors; that side is found by
    // a search for an online display that points to it.
    if (found->mirrorOf != 0) {
        return true;
    }
    return std::any_of(displays_.begin(), displays_.end(), [&](const auto& entry) {
        return entry.second.online && entry.second.mirrorOf == display;
    });
}

bool SimulatedDisplayServer::isMain(DisplayID display) const {
    // mainDisplay() answers 0 when there is none, so without the first test the id 0 would count
    // as main.
    return display != 0 && display == mainDisplay();
}

bool SimulatedDisplayServer::isBuiltin(DisplayID display) const {
    const Display* found = find(display);
    return found && found->builtin;
}

DisplaySizeMillimetres SimulatedDisplayServer::screenSize(DisplayID display) const {
    const Display* found = find(display);
    return found ? found->size : DisplaySizeMillimetres{};
}

std::optional<std::string> SimulatedDisplayServer::uuid(DisplayID display) const {
    const Display* found = find(display);
    return found ? found->uuid : std::nullopt;
}

// ---- Transactions -----------------------------------------------------------------------------

BeginConfigurationResult SimulatedDisplayServer::beginConfiguration() {
    // A scripted error goes first and leaves beginWithoutConfiguration_ set for a later call. That
    // flag then gives success without a configuration, once.
    if (auto error = injected(Step::begin)) {
        journal_.push_back("begin failed " + std::to_string(errorCode(*error)));
        return {*error, std::nullopt};
    }
    if (beginWithoutConfiguration_) {
        beginWithoutConfiguration_ = false;
        journal_.push_back("begin gave nothing");
        return {DisplayError::success, std::nullopt};
    }
    const std::uint64_t serial = nextConfiguration_++;
    // The lookup creates an empty list, and its presence in the map is what marks the
    // configuration as open. Several may be open side by side, each with its own changes.
    open_[serial];
    journal_.push_back("begin #" + std::to_string(serial));
    return {DisplayError::success, ConfigurationRef{serial}};
}

DisplayError SimulatedDisplayServer::checkConfiguration(ConfigurationRef configuration) const {
    return open_.contains(configuration.serial) ? DisplayError::success
                                                : DisplayError::illegalArgument;
}

DisplayError SimulatedDisplayServer::configureMode(ConfigurationRef configuration,
                                                   DisplayID display, const DisplayMode& mode) {
    // Recorded before anything is checked, so the journal also shows calls that were refused.
    journal_.push_back("configureMode #" + std::to_string(configuration.serial) + " display " +
                       std::to_string(display) + " " + modeText(mode));
    if (auto error = injected(Step::configureMode)) {
        return *error;
    }
    if (checkConfiguration(configuration) != DisplayError::success) {
        return DisplayError::illegalArgument;
    }
    const Display* found = find(display);
    // The whole mode is compared, id and refresh rate included, so callers have to pass a mode as
    // allModes or currentMode returned it. One put together from its sides alone is refused, and
    // so is the placeholder.
    if (!found || std::none_of(found->modes.begin(), found->modes.end(),
                               [&](const ListedMode& listed) { return listed.mode == mode; })) {
        return DisplayError::illegalArgument;
    }
    // Staged, not applied: the display keeps its mode until the transaction completes.
    open_[configuration.serial].push_back({StagedChange::Kind::mode, display, mode, 0, 0, 0});
    return DisplayError::success;
}

DisplayError SimulatedDisplayServer::configureOrigin(ConfigurationRef configuration,
                                                     DisplayID display, std::int32_t x,
                                                     std::int32_t y) {
    journal_.push_back("configureOrigin #" + std::to_string(configuration.serial) + " display " +
                       std::to_string(display) + " (" + std::to_string(x) + ", " +
                       std::to_string(y) + ")");
    if (auto error = injected(Step::configureOrigin)) {
        return *error;
    }
    if (checkConfiguration(configuration) != DisplayError::success || !find(display)) {
        return DisplayError::illegalArgument;
    }
    // The position is stored as asked for; perturbation and layout act on it when it is applied.
    open_[configuration.serial].push_back({StagedChange::Kind::origin, display, {}, x, y, 0});
    return DisplayError::success;
}

DisplayError SimulatedDisplayServer::configureMirror(ConfigurationRef configuration,
                                                     DisplayID display, DisplayID master) {
    journal_.push_back("configureMirror #" + std::to_string(configuration.serial) + " display " +
                       std::to_string(display) + " of " + std::to_string(master));
    if (auto error = injected(Step::configureMirror)) {
        return *error;
    }
    // 0 is accepted as the request to end mirroring. Otherwise the master must be online and
    // another display.
    if (checkConfiguration(configuration) != DisplayError::success || !find(display) ||
        (master != 0 && (!find(master) || master == display))) {
        return DisplayError::illegalArgument;
    }
    open_[configuration.serial].push_back({StagedChange::Kind::mirror, display, {}, 0, 0, master});
    return DisplayError::success;
}

DisplayError SimulatedDisplayServer::cancelConfiguration(ConfigurationRef configuration) {
    journal_.push_back("cancel #" + std::to_string(configuration.serial));
    // Erased before the scripted failure is looked at, because a cancelled configuration is used
    // up whatever the answer.
    const bool wasOpen = open_.erase(configuration.serial) > 0;
    if (auto error = injected(Step::cancel)) {
        return *error;
    }
    return wasOpen ? DisplayError::success : DisplayError::illegalArgument;
}

DisplayError SimulatedDisplayServer::completeConfiguration(ConfigurationRef configuration,
                                                           ConfigureOption option) {
    journal_.push_back("complete #" + std::to_string(configuration.serial) + " " +
                       optionText(option));
    auto it = open_.find(configuration.serial);
    if (it == open_.end()) {
        return DisplayError::illegalArgument;
    }
    // The changes are taken out and the configuration is closed before the checks that can still
    // fail. A second call with the same reference gets illegalArgument, after a failure as well.
    const std::vector<StagedChange> changes = std::move(it->second);
    open_.erase(it);
    if (auto error = injected(Step::complete)) {
        return *error;
    }
    // All or nothing: every staged change must still be possible before any is applied.
    for (const auto& change : changes) {
        // A display may have been unplugged between staging and completion. One that is gone, as
        // the target or as the master, stops the whole transaction.
        if (!find(change.display) || (change.kind == StagedChange::Kind::mirror &&
                                      change.master != 0 && !find(change.master))) {
            return DisplayError::cannotComplete;
        }
    }
    // With a delay the caller gets success while the old arrangement is still in place, and sees
    // the new one once the delay has passed.
    if (transactionDelay_ <= Duration::zero()) {
        applyChanges(changes, option);
        return DisplayError::success;
    }
    // The task may outlive the server: it touches the server only while `alive` holds.
    std::weak_ptr<int> alive = alive_;
    // A local reference for the task to capture; going through the member would read the server,
    // which may be gone by then.
    Runtime& runtime = runtime_;
    runtime.startTask([this, alive, &runtime, delay = transactionDelay_, changes,
                       option](CancellationToken token) -> QCoro::Task<void> {
        co_await runtime.sleep(delay, Clock::continuous, token);
        if (!alive.expired()) {
            applyChanges(changes, option);
        }
    });
    return DisplayError::success;
}

// Applies the changes in the order staged, then works in a fixed order: layout, windows, memory,
// notices. The windows need the final positions, and the memory must hold the corrected layout
// rather than the requested one.
void SimulatedDisplayServer::applyChanges(const std::vector<StagedChange>& changes,
                                          ConfigureOption option) {
    // Taken before the first change, as keepWindows needs to know where the displays were when the
    // windows were on them.
    const std::vector<PlacedDisplay> before = placedDisplays();
    for (const auto& change : changes) {
        // A late transaction leaves out a display that went away meanwhile.
        Display* display = find(change.display);
        if (display == nullptr) {
            continue;
        }
        switch (change.kind) {
        case StagedChange::Kind::mode:
            display->current = change.mode;
            break;
        case StagedChange::Kind::origin: {
            // The perturbation puts the display somewhere other than asked, as a system that
            // corrects origins does. Callers have to read the position back.
            auto [x, y] = perturbation_ ? perturbation_(change.display, change.x, change.y)
                                        : std::pair{change.x, change.y};
            display->x = x;
            display->y = y;
            break;
        }
        case StagedChange::Kind::mirror: {
            // The master is replaced by the source of its set. If B mirrors A and A is told to
            // mirror B, the source is A itself, so A gets 0 and stays extended.
            const DisplayID master = mirrorRoot(change.master);
            display->mirrorOf = master == change.display ? 0 : master;
            break;
        }
        }
    }
    // When this is switched off the positions stay as staged, even with gaps or overlaps, and the
    // main display may lie away from the origin.
    if (normalisesTransactions_) {
        normaliseLayout();
    }
    keepWindows(before);
    if (option == ConfigureOption::permanently) {
        rememberAll();
    }
    // A transaction without changes completes in silence.
    if (!changes.empty()) {
        noticeAfter(transactionNotices_);
    }
}

// Stores the arrangement per UUID, the one name that stays the same when a display returns under a
// new id. takeDefaultMode reads it for a virtual display. Displays without a UUID, or not active,
// keep whatever was stored before.
void SimulatedDisplayServer::rememberAll() {
    const Display* main = find(main_);
    for (const auto& [id, display] : displays_) {
        if (!display.online || !display.active || !display.uuid) {
            continue;
        }
        RememberedDisplay memory;
        // Leaves out the 1 by 1 placeholder, which would otherwise be stored as the mode wanted at
        // the next appearance.
        if (display.current && display.current->width > 1) {
            memory.mode = sidesOf(*display.current);
        }
        // Kept relative to the main display, so the place can be found again when another display
        // is main or the origin has shifted.
        memory.offsetX = display.x - (main ? main->x : 0);
        memory.offsetY = display.y - (main ? main->y : 0);
        memory.rotation = display.rotation;
        if (display.mirrorOf != 0) {
            // The master is stored by UUID as well, since its id may differ next time.
            if (const Display* master = find(display.mirrorOf)) {
                memory.masterUUID = master->uuid;
            }
        }
        remembered_[*display.uuid] = memory;
    }
}

std::vector<ConfigurationRef> SimulatedDisplayServer::unfinishedConfigurations() const {
    std::vector<ConfigurationRef> unfinished;
    for (const auto& entry : open_) {
        unfinished.push_back({entry.first});
    }
    return unfinished;
}

std::optional<RememberedDisplay> SimulatedDisplayServer::remembered(const std::string& uuid) const {
    auto it = remembered_.find(uuid);
    return it == remembered_.end() ? std::nullopt : std::optional{it->second};
}

void SimulatedDisplayServer::failNext(Step step, DisplayError error, int times) {
    // Failures add up: two calls for one step queue behind each other and are used in that order.
    // With `times` at 0 or below nothing is queued.
    for (int i = 0; i < times; ++i) {
        failures_[step].push_back(error);
    }
}

void SimulatedDisplayServer::failNextBeginWithoutConfiguration() {
    beginWithoutConfiguration_ = true;
}

void SimulatedDisplayServer::setOriginPerturbation(OriginPerturbation perturbation) {
    perturbation_ = std::move(perturbation);
}

void SimulatedDisplayServer::setTransactionDelay(Duration delay) {
    transactionDelay_ = delay;
}

void SimulatedDisplayServer::setNormalisesTransactions(bool normalises) {
    normalisesTransactions_ = normalises;
}

void SimulatedDisplayServer::setTransactionNotices(NoticeSpec notices) {
    transactionNotices_ = notices;
}

// ---- Layout ---------------------------------------------------------------------------------

void SimulatedDisplayServer::normaliseLayout() {
    // Restores the rules of the layout after a change: a main display at (0, 0), mirrors one level
    // deep and at their source's position, and the other sized displays flush against each other
    // without overlap. The steps build on one another, so their order must stay: first who is
    // main, then the mirror links, the shift, the placing, and the mirrors' positions last.
    Display* main = find(main_);
    if (main == nullptr) {
        // The main display went away: the first active display in the system's order takes over.
        main_ = 0;
        for (DisplayID id : order_) {
            if (Display* candidate = find(id); candidate && candidate->active) {
                main_ = id;
                break;
            }
        }
        main = find(main_);
        // No active display is left to take over. The positions stay as they are until one comes
        // back.
        if (main == nullptr) {
            return;
        }
    }
    // A mirror has no position of its own, so the role passes to its source, which the shift below
    // then puts at the origin.
    if (main->mirrorOf != 0 && find(main->mirrorOf)) {
        main_ = main->mirrorOf;
        main = find(main_);
    }
    // Mirrors of gone displays extend again.
    for (auto& [id, display] : displays_) {
        if (display.mirrorOf != 0 && !find(display.mirrorOf)) {
            display.mirrorOf = 0;
        }
    }
    // Mirrors of a display that became a mirror itself follow it to the set's source.
    for (auto& [id, display] : displays_) {
        if (display.mirrorOf != 0) {
            // If C mirrors B and B has just become a mirror of A, C now mirrors A. Links to gone
            // displays are cleared in the loop before, so the walk does not end at one of them. A
            // display that would reach itself extends instead.
            const DisplayID root = mirrorRoot(display.mirrorOf);
            display.mirrorOf = root == id ? 0 : root;
        }
    }
    // Copied out because the loop shifts the main display too: read through the pointer, the
    // values would be 0 for the displays after it.
    const std::int32_t shiftX = main->x;
    const std::int32_t shiftY = main->y;
    for (auto& [id, display] : displays_) {
        // Subtracted as doubles, since the difference of two 32-bit positions may not fit in 32
        // bits; the result is then clamped.
        display.x = clampToInt32(static_cast<double>(display.x) - shiftX);
        display.y = clampToInt32(static_cast<double>(display.y) - shiftY);
    }
    // Displays without a size take no part in the layout; the first sized one anchors it when
    // the main display has none.
    std::vector<DisplayRect> placed;
    // Placed first, so the main display is not moved by the loop below and the others settle
    // around it.
    if (const DisplayRect mainRect = rectOf(*main); mainRect.width > 0 && mainRect.height > 0) {
        placed.push_back(mainRect);
    }
    for (auto& [id, display] : displays_) {
        if (id == main_ || !display.online || !display.active || display.mirrorOf != 0 ||
            !display.current) {
            continue;
        }
        const DisplayRect rect = rectOf(display);
        if (rect.width <= 0 || rect.height <= 0) {
            continue;
        }
        if (placed.empty()) {
            placed.push_back(rect);
            continue;
        }
        const bool overlapping = std::any_of(placed.begin(), placed.end(),
                                             [&](const auto& p) { return overlaps(rect, p); });
        const bool attached = std::any_of(placed.begin(), placed.end(),
                                          [&](const auto& p) { return touches(rect, p); });
        // A display that is flush with a placed one and overlaps none keeps its position.
        // Otherwise it goes to the nearest free spot along the edges of those placed so far.
        if (overlapping || !attached) {
            std::optional<DisplayRect> best;
            double bestDistance = 0;
            // Distances are squared, which is enough to compare them. On a tie the earlier
            // candidate stays, so the right side is preferred to the left and below to above.
            auto consider = [&](double x, double y) {
                const DisplayRect candidate{x, y, rect.width, rect.height};
                if (std::any_of(placed.begin(), placed.end(),
                                [&](const auto& p) { return overlaps(candidate, p); })) {
                    return;
                }
                const double distance = (x - rect.x) * (x - rect.x) + (y - rect.y) * (y - rect.y);
                if (!best || distance < bestDistance) {
                    best = candidate;
                    bestDistance = distance;
                }
            };
            for (const auto& p : placed) {
                // The clamp leaves at least one point of shared edge. Take a 2560 by 1440 display
                // at (3000, 2000) beside 1512 by 982 at the origin: y becomes 981 and x 1511. The
                // spot to the right, (1512, 981), is at squared distance 3252505, the one below,
                // (1511, 982), at 3253445, so the right one wins. Sizes of 0 were skipped above;
                // sides of at least 1 keep the clamp's bounds in order.
                const double y = std::clamp(rect.y, p.y - rect.height + 1, p.y + p.height - 1);
                const double x = std::clamp(rect.x, p.x - rect.width + 1, p.x + p.width - 1);
                consider(p.x + p.width, y);
                consider(p.x - rect.width, y);
                consider(x, p.y + p.height);
                consider(x, p.y - rect.height);
            }
            // Every candidate was taken. At the right of the rightmost edge nothing placed can be
            // in the way, whatever the height.
            if (!best) {
                double right = 0;
                for (const auto& p : placed) {
                    right = std::max(right, p.x + p.width);
                }
                best = DisplayRect{right, 0, rect.width, rect.height};
            }
            display.x = clampToInt32(best->x);
            display.y = clampToInt32(best->y);
        }
        // Built anew from the display, as `rect` still has the position from before a move.
        placed.push_back(rectOf(display));
    }
    // Comes last because a source may have been moved by the loop above.
    for (auto& [id, display] : displays_) {
        if (display.mirrorOf != 0) {
            const Display& master = displays_.at(display.mirrorOf);
            display.x = master.x;
            display.y = master.y;
        }
    }
}

// ---- Notices ----------------------------------------------------------------------------------

ScreenObserverID
SimulatedDisplayServer::addScreenParametersObserver(std::function<void()> observer) {
    const ScreenObserverID id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void SimulatedDisplayServer::removeScreenParametersObserver(ScreenObserverID observer) {
    observers_.erase(observer);
}

void SimulatedDisplayServer::deliverNotice() {
    // Observers removed before the job runs are not called.
    callEachStillRegistered(observers_);
}

void SimulatedDisplayServer::noticeAfter(NoticeSpec notices) {
    // A count of 0 makes the change silent, for an edit the observers are not told about.
    if (notices.count <= 0) {
        return;
    }
    std::weak_ptr<int> alive = alive_;
    // Tested again when the job runs: the server may go away between the post and the delivery.
    auto deliver = [this, alive] {
        if (!alive.expired()) {
            deliverNotice();
        }
    };
    // Even without a delay the notice is posted, so that an observer does not run in the middle of
    // the change that caused it. A count of 3 calls the observers three times.
    if (notices.delay <= Duration::zero()) {
        for (int i = 0; i < notices.count; ++i) {
            runtime_.post(deliver);
        }
        return;
    }
    // The task may outlive the server: it touches only the runtime, and `deliver` checks.
    Runtime& runtime = runtime_;
    runtime.startTask([&runtime, notices, deliver](CancellationToken token) -> QCoro::Task<void> {
        // One wait for the whole group; the notices then follow each other directly.
        co_await runtime.sleep(notices.delay, Clock::media, token);
        for (int i = 0; i < notices.count; ++i) {
            runtime.post(deliver);
        }
    });
}

void SimulatedDisplayServer::postNotices(NoticeSpec notices) {
    noticeAfter(notices);
}

// ---- Outside edits ------------------------------------------------------------------------------

DisplayID SimulatedDisplayServer::plugIn(const SimulatedDisplaySpec& spec, NoticeSpec notices) {
    // The edits from here to setActive stand for what happens outside the program. They change the
    // entry directly, with no journal line, scripted failure or remembered arrangement, and
    // windows keep their frames. An unknown or offline id makes them return false, without a
    // notice.
    const DisplayID id = add(spec);
    normaliseLayout();
    noticeAfter(notices);
    return id;
}

bool SimulatedDisplayServer::setMode(DisplayID display, std::int64_t width, std::int64_t height,
                                     std::int64_t pixelWidth, std::int64_t pixelHeight,
                                     NoticeSpec notices) {
    Display* found = find(display);
    if (!found) {
        return false;
    }
    // The rate is not part of the match, so the first mode with these sides is taken.
    // Low-resolution duplicates can be chosen as well.
    const SimulatedModeSpec wanted{width, height, pixelWidth, pixelHeight};
    for (const auto& listed : found->modes) {
        if (sameSides(listed.mode, wanted)) {
            found->current = listed.mode;
            normaliseLayout();
            noticeAfter(notices);
            return true;
        }
    }
    return false;
}

bool SimulatedDisplayServer::rotate(DisplayID display, double degrees, NoticeSpec notices) {
    Display* found = find(display);
    if (!found) {
        return false;
    }
    // Kept as given, fractions included. A quarter turn changes the sides of the rectangle, so the
    // neighbours may have to move.
    found->rotation = degrees;
    normaliseLayout();
    noticeAfter(notices);
    return true;
}

bool SimulatedDisplayServer::move(DisplayID display, std::int32_t x, std::int32_t y,
                                  NoticeSpec notices) {
    Display* found = find(display);
    if (!found) {
        return false;
    }
    // The position asked for may not be the one kept. With a 1920 by 1080 display at (1512, 0),
    // moving the 1512 by 982 main display to (100, 0) shifts both back by 100; the neighbour then
    // overlaps at 1412 and is pushed to 1512 again.
    found->x = x;
    found->y = y;
    normaliseLayout();
    noticeAfter(notices);
    return true;
}

bool SimulatedDisplayServer::mirror(DisplayID display, DisplayID master, NoticeSpec notices) {
    Display* found = find(display);
    // Refused when the master's set has this display as its source, since it would then mirror
    // itself.
    if (!found || !find(master) || mirrorRoot(master) == display) {
        return false;
    }
    found->mirrorOf = mirrorRoot(master);
    normaliseLayout();
    noticeAfter(notices);
    return true;
}

bool SimulatedDisplayServer::unmirror(DisplayID display, NoticeSpec notices) {
    Display* found = find(display);
    if (!found) {
        return false;
    }
    // The display still has its source's position and so overlaps it; the layout finds it a place.
    // A second 1512 by 982 display that mirrored the main one lands at (0, 982), as below is
    // nearer than beside.
    found->mirrorOf = 0;
    normaliseLayout();
    noticeAfter(notices);
    return true;
}

bool SimulatedDisplayServer::unplug(DisplayID display, NoticeSpec notices) {
    Display* found = find(display);
    if (!found) {
        return false;
    }
    // The entry stays and is hidden by find(). For the layout the display is gone: its mirrors
    // extend again, and if it was main another display takes over.
    found->online = false;
    found->active = false;
    normaliseLayout();
    noticeAfter(notices);
    return true;
}

bool SimulatedDisplayServer::showPlaceholder(DisplayID display, NoticeSpec notices) {
    Display* found = find(display);
    if (!found) {
        return false;
    }
    // A mode that is on no list: id 0, one point by one pixel, not usable for the desktop. The
    // layout is not run, so the neighbours stay where they were while the display is in this
    // state.
    found->current = DisplayMode{0, 1, 1, 1, 1, 0, false};
    noticeAfter(notices);
    return true;
}

bool SimulatedDisplayServer::clearMode(DisplayID display, NoticeSpec notices) {
    Display* found = find(display);
    if (!found) {
        return false;
    }
    // The display stays online and active, but has no size and drops off the screen list. The
    // neighbours stay in place here too.
    found->current.reset();
    noticeAfter(notices);
    return true;
}

bool SimulatedDisplayServer::makeMain(DisplayID display, NoticeSpec notices) {
    if (!find(display)) {
        return false;
    }
    // The layout moves the origin to this display. If it is a mirror, its source becomes main
    // instead.
    main_ = display;
    normaliseLayout();
    noticeAfter(notices);
    return true;
}

bool SimulatedDisplayServer::dropUUID(DisplayID display, NoticeSpec notices) {
    Display* found = find(display);
    if (!found) {
        return false;
    }
    // Without a UUID the display is passed over when an arrangement is remembered.
    found->uuid.reset();
    noticeAfter(notices);
    return true;
}

bool SimulatedDisplayServer::setActive(DisplayID display, bool active, NoticeSpec notices) {
    Display* found = find(display);
    if (!found) {
        return false;
    }
    // An inactive display is still on the online list, but not on the active one or among the
    // screens, and it takes no space in the layout.
    found->active = active;
    normaliseLayout();
    noticeAfter(notices);
    return true;
}

bool SimulatedDisplayServer::isOnline(DisplayID display) const {
    return find(display) != nullptr;
}

bool SimulatedDisplayServer::isActive(DisplayID display) const {
    const Display* found = find(display);
    return found && found->active;
}

// ---- The virtual display class ------------------------------------------------------------------

bool SimulatedDisplayServer::virtualDisplayClassPresent() const {
    return classPresent_;
}

void SimulatedDisplayServer::setVirtualDisplayClassPresent(bool present) {
    classPresent_ = present;
}

void SimulatedDisplayServer::failNextVirtualDisplayInit() {
    failInit_ = true;
}

void SimulatedDisplayServer::failNextApplySettings() {
    failApply_ = true;
}

void SimulatedDisplayServer::scriptNextAppearance(std::vector<AppearanceStep> steps) {
    nextAppearance_ = std::move(steps);
}

void SimulatedDisplayServer::setDefaultModePolicy(ModePolicy policy) {
    modePolicy_ = std::move(policy);
}

void SimulatedDisplayServer::setReleaseDelay(Duration delay) {
    releaseDelay_ = delay;
}

std::unique_ptr<VirtualDisplay>
SimulatedDisplayServer::makeVirtualDisplay(const VirtualDisplayDescriptor& descriptor) {
    // Recorded even when the creation fails below.
    lastDescriptor_ = descriptor;
    if (!classPresent_ || failInit_) {
        // The scripted failure is good for one attempt and is also cleared when the class is
        // absent.
        failInit_ = false;
        return nullptr;
    }
    ++virtualDisplaysMade_;
    Display display;
    display.id = nextID_++;
    // Equal numbers give an equal UUID, so a display made again is recognised by rememberAll's
    // memory although its id is new.
    display.uuid = derivedUUID(descriptor.vendorID, descriptor.productID, descriptor.serialNumber);
    display.name = descriptor.name;
    display.size = descriptor.sizeInMillimetres;
    display.isVirtual = true;
    display.terminationHandler = descriptor.terminationHandler;
    // Not on any list until its settings are applied.
    display.online = false;
    display.active = false;
    const DisplayID id = display.id;
    displays_.emplace(id, std::move(display));
    order_.push_back(id);
    // The caller owns the display through this handle; the server keeps the entry alone.
    return std::make_unique<SimVirtualDisplay>(*this, id);
}

bool SimulatedDisplayServer::applyVirtualSettings(DisplayID id,
                                                  const VirtualDisplaySettings& settings) {
    lastSettings_ = settings;
    // Searched directly, because find() would not return a display that has not come online yet.
    auto it = displays_.find(id);
    if (it == displays_.end() || failApply_) {
        failApply_ = false;
        return false;
    }
    Display& display = it->second;
    // New settings replace the modes and the numbering starts over, so a mode read before this
    // call may no longer match one on the list.
    display.modes.clear();
    std::uint32_t modeID = 1;
    for (const auto& size : settings.modes) {
        const auto w = static_cast<std::int64_t>(size.width);
        const auto h = static_cast<std::int64_t>(size.height);
        display.modes.push_back({DisplayMode{modeID++, w, h, w, h, size.refreshRate, true}, false});
        // A HiDPI mode has half the points on the same pixels, which takes even sides. 2560 by
        // 1440 gives mode 1 with 2560 by 1440 points and mode 2 with 1280 by 720, both on 2560 by
        // 1440 pixels; a width of 1367 gives the plain mode alone.
        if (settings.hiDPI && w % 2 == 0 && h % 2 == 0) {
            display.modes.push_back(
                {DisplayMode{modeID++, w / 2, h / 2, w, h, size.refreshRate, true}, false});
        }
    }
    // Has to be read before the flag is set. On later calls the display keeps its position.
    const bool firstAppearance = !display.online;
    display.online = true;
    display.active = true;
    if (firstAppearance) {
        // Placed flush right of the rightmost display.
        double right = 0;
        for (const auto& [otherID, other] : displays_) {
            if (otherID != id && other.online && other.active) {
                const DisplayRect rect = rectOf(other);
                right = std::max(right, rect.x + rect.width);
            }
        }
        display.x = clampToInt32(right);
        display.y = find(main_) ? find(main_)->y : 0;
        // With no other display online the virtual one becomes main.
        if (!find(main_)) {
            main_ = id;
        }
    }
    // A script applies to one appearance. Without one the display takes its default mode at once;
    // with one whose first step is delayed, it is online and active but has no mode until then.
    std::vector<AppearanceStep> steps =
        nextAppearance_.value_or(std::vector{AppearanceStep::defaultMode(Duration::zero())});
    nextAppearance_.reset();
    runAppearance(id, std::move(steps));
    return true;
}

void SimulatedDisplayServer::runAppearance(DisplayID id, std::vector<AppearanceStep> steps) {
    // Steps due at once are applied before applySettings returns; the rest on the clock.
    std::size_t next = 0;
    // Stops at the first step with a delay. A step without one that comes later still waits its
    // turn, so the order of the script holds.
    while (next < steps.size() && steps[next].after <= Duration::zero()) {
        applyAppearanceStep(id, steps[next++]);
    }
    if (next == steps.size()) {
        return;
    }
    std::weak_ptr<int> alive = alive_;
    std::vector<AppearanceStep> rest(steps.begin() + static_cast<std::ptrdiff_t>(next),
                                     steps.end());
    Runtime& runtime = runtime_;
    runtime.startTask(
        [this, &runtime, alive, id, rest](CancellationToken token) -> QCoro::Task<void> {
            for (const auto& step : rest) {
                // Delays count from the step before, not from the start: steps after 100 and 50
                // milliseconds happen at 100 and 150.
                co_await runtime.sleep(step.after, Clock::media, token);
                if (alive.expired()) {
                    co_return;
                }
                applyAppearanceStep(id, step);
            }
        });
}

// Chooses the mode in this order: the remembered one if it is still offered, then the policy's
// choice if one is set, then the mode with the most pixels. With a memory, position, rotation and
// mirroring are restored too.
void SimulatedDisplayServer::takeDefaultMode(Display& display) {
    std::vector<DisplayMode> modes;
    for (const auto& listed : display.modes) {
        modes.push_back(listed.mode);
    }
    std::optional<RememberedDisplay> memory =
        display.uuid ? remembered(*display.uuid) : std::nullopt;
    std::optional<DisplayMode> chosen;
    if (memory && memory->mode) {
        for (const auto& mode : modes) {
            if (sameSides(mode, *memory->mode)) {
                chosen = mode;
                break;
            }
        }
    }
    if (!chosen) {
        if (modePolicy_) {
            chosen = modePolicy_(modes);
        } else {
            for (const auto& mode : modes) {
                const auto area = mode.pixelWidth * mode.pixelHeight;
                // Starting from -1 lets the first mode win. At equal pixels a HiDPI mode replaces
                // a plain one: of 2560 by 1440 and 1280 by 720 on the same 3686400 pixels the
                // second is taken. Without modes the display ends up with none.
                const auto bestArea = chosen ? chosen->pixelWidth * chosen->pixelHeight : -1;
                if (area > bestArea || (area == bestArea && mode.pixelWidth > mode.width &&
                                        chosen && chosen->pixelWidth == chosen->width)) {
                    chosen = mode;
                }
            }
        }
    }
    display.current = chosen;
    if (memory) {
        const Display* main = find(main_);
        // The main display is the point the offsets are measured from, so it is not moved by its
        // own memory. The caller's normaliseLayout corrects a place that is taken by now.
        if (main && main->id != display.id) {
            display.x = clampToInt32(static_cast<double>(main->x) + memory->offsetX);
            display.y = clampToInt32(static_cast<double>(main->y) + memory->offsetY);
        }
        display.rotation = memory->rotation;
        if (memory->masterUUID) {
            for (const auto& [otherID, other] : displays_) {
                // The master is looked up by UUID among the online displays and left out if this
                // display is the source of its set. If it is not there, the display extends.
                if (otherID != display.id && other.online && other.uuid == memory->masterUUID &&
                    mirrorRoot(otherID) != display.id) {
                    display.mirrorOf = mirrorRoot(otherID);
                    break;
                }
            }
        }
    }
}

void SimulatedDisplayServer::applyAppearanceStep(DisplayID id, const AppearanceStep& step) {
    Display* display = find(id);
    // A delayed step may find the display released, unplugged or inactive, and is then dropped
    // without a notice.
    if (!display || !display->active) {
        return;
    }
    switch (step.kind) {
    case AppearanceStep::Kind::noMode:
        display->current.reset();
        break;
    case AppearanceStep::Kind::placeholder:
        display->current = DisplayMode{0, 1, 1, 1, 1, 0, false};
        break;
    case AppearanceStep::Kind::mode:
        // When no listed mode has these sides the current one stays. The inner break leaves the
        // loop, the one after it the switch.
        for (const auto& listed : display->modes) {
            if (sameSides(listed.mode, step.mode)) {
                display->current = listed.mode;
                break;
            }
        }
        break;
    case AppearanceStep::Kind::defaultMode:
        takeDefaultMode(*display);
        break;
    case AppearanceStep::Kind::mirrorOf:
        if (find(step.master) && mirrorRoot(step.master) != id) {
            display->mirrorOf = mirrorRoot(step.master);
        }
        break;
    }
    // A notice follows even when the step changed nothing.
    normaliseLayout();
    noticeAfter({});
}

// Releases in two stages, each with its own layout and notice: the display turns inactive at once
// and goes offline after releaseDelay_. In between it is on the online list but not on the active
// one.
void SimulatedDisplayServer::releaseVirtual(DisplayID id) {
    auto it = displays_.find(id);
    if (it == displays_.end()) {
        return;
    }
    Display& display = it->second;
    const bool wasOnline = display.online;
    const std::vector<PlacedDisplay> before = placedDisplays();
    display.active = false;
    // From here on terminateVirtualDisplay has nothing to post for this display.
    display.terminationHandler = nullptr;
    // It had not appeared yet or was unplugged already, so there is no change to report.
    if (!wasOnline) {
        return;
    }
    normaliseLayout();
    // The display is out of the active ones now, so the snapshot from before is what tells which
    // windows were on it.
    keepWindows(before);
    noticeAfter({});
    auto goOffline = [this, id] {
        auto found = displays_.find(id);
        // Checked anew, since an unplug during the delay may have taken it offline already, with
        // its own notice.
        if (found != displays_.end() && found->second.online) {
            found->second.online = false;
            normaliseLayout();
            noticeAfter({});
        }
    };
    if (releaseDelay_ <= Duration::zero()) {
        goOffline();
        return;
    }
    std::weak_ptr<int> alive = alive_;
    Runtime& runtime = runtime_;
    const Duration delay = releaseDelay_;
    runtime.startTask(
        [&runtime, delay, alive, goOffline](CancellationToken token) -> QCoro::Task<void> {
            co_await runtime.sleep(delay, Clock::media, token);
            // goOffline uses `this`, so it runs on the strength of this test alone.
            if (!alive.expired()) {
                goOffline();
            }
        });
}

void SimulatedDisplayServer::terminateVirtualDisplay(DisplayID id) {
    auto it = displays_.find(id);
    if (it == displays_.end() || !it->second.terminationHandler) {
        return;
    }
    // Tells the owner and changes nothing else: the display stays until the owner destroys the
    // handle. Posted, so that the handler does not run inside this call.
    runtime_.post(it->second.terminationHandler);
}

// ---- Screens and the pointer --------------------------------------------------------------------

std::vector<ScreenEntry> SimulatedDisplayServer::screens() const {
    std::vector<ScreenEntry> entries;
    for (DisplayID id : order_) {
        const Display& display = displays_.at(id);
        // A display without a mode is on the active list but is no screen. The placeholder is a
        // mode, so a display showing it is listed.
        if (display.online && display.active && display.current) {
            entries.push_back({id, display.name});
        }
    }
    return entries;
}

std::uint32_t SimulatedDisplayServer::pressedMouseButtons() const {
    return buttons_;
}

std::optional<DisplayPoint> SimulatedDisplayServer::pointerLocation() const {
    return pointerReadable_ ? std::optional{pointer_} : std::nullopt;
}

DisplayError SimulatedDisplayServer::warpPointer(DisplayPoint point) {
    // Program warps are recorded; movePointer, which stands for the user's hand, is not. The point
    // is taken as it is, on a display or not.
    journal_.push_back("warp " + pointText(point.x, point.y));
    pointer_ = point;
    return DisplayError::success;
}

DisplayError SimulatedDisplayServer::associateMouseAndCursor(bool connected) {
    journal_.push_back(std::string("associate ") + (connected ? "true" : "false"));
    return DisplayError::success;
}

void SimulatedDisplayServer::movePointer(DisplayPoint point) {
    pointer_ = point;
}

void SimulatedDisplayServer::pressButtons(std::uint32_t mask) {
    buttons_ |= mask;
}

void SimulatedDisplayServer::releaseButtons(std::uint32_t mask) {
    buttons_ &= ~mask;
}

void SimulatedDisplayServer::setPointerReadable(bool readable) {
    pointerReadable_ = readable;
}

// ---- Windows ----------------------------------------------------------------------------------

std::vector<PlacedDisplay> SimulatedDisplayServer::placedDisplays() const {
    std::vector<PlacedDisplay> placed;
    for (const bool virtualDisplays : {false, true}) {
        for (DisplayID id : order_) {
            const Display& display = displays_.at(id);
            const DisplayRect rect = rectOf(display);
            // Displays without a size cannot hold a window and are left out; a mirror is listed
            // with the same position as its source.
            if (display.online && display.active && display.isVirtual == virtualDisplays &&
                rect.width > 0 && rect.height > 0) {
                placed.push_back({id, rect, virtualDisplays});
            }
        }
    }
    return placed;
}

// Call it after the layout has settled, with the placement from before the change. A window's
// corner moves and its size stays; where no corner is given, the window is left alone.
void SimulatedDisplayServer::keepWindows(const std::vector<PlacedDisplay>& before) {
    const std::vector<PlacedDisplay> after = placedDisplays();
    for (auto& [id, frame] : windows_) {
        if (const auto corner = followingCorner(frame, before, after, main_)) {
            frame.x = corner->x;
            frame.y = corner->y;
        }
    }
}

void SimulatedDisplayServer::moveWindowsOff(DisplayID id) {
    const std::vector<PlacedDisplay> displays = placedDisplays();
    std::vector<PlacedDisplay> without = displays;
    std::erase_if(without, [id](const PlacedDisplay& placed) { return placed.id == id; });
    // Nothing to do if the display was not placed to begin with, and nowhere to go if it is the
    // only one.
    if (without.size() == displays.size() || without.empty()) {
        return;
    }
    // When the display being cleared is itself main, the first remaining one acts as main for this
    // call. main_ does not change, as the display stays.
    const DisplayID main = main_ != id ? main_ : without.front().id;
    for (auto& [window, frame] : windows_) {
        // A window that shows mostly on another display is left where it is, even if part of it
        // reaches onto this one.
        if (displayShowingMost(frame, displays) != id) {
            continue;
        }
        if (const auto corner = followingCorner(frame, displays, without, main)) {
            frame.x = corner->x;
            frame.y = corner->y;
        }
    }
}

SimulatedDisplayServer::WindowID SimulatedDisplayServer::openWindow(DisplayRect frame) {
    const WindowID id = nextWindow_++;
    windows_.emplace(id, frame);
    return id;
}

std::optional<DisplayRect> SimulatedDisplayServer::windowFrame(WindowID window) const {
    const auto found = windows_.find(window);
    return found != windows_.end() ? std::optional(found->second) : std::nullopt;
}

// ---- Frames -----------------------------------------------------------------------------------

std::optional<SimulatedFrame> SimulatedDisplayServer::frame(DisplayID id) const {
    const Display* display = find(id);
    // A display without a mode has no picture. The sides are the mode's own pixels, not swapped on
    // a rotated display.
    if (!display || !display->current || display->current->pixelWidth <= 0 ||
        display->current->pixelHeight <= 0) {
        return std::nullopt;
    }
    SimulatedFrame frame;
    frame.width = display->current->pixelWidth;
    frame.height = display->current->pixelHeight;
    frame.bgrx.resize(static_cast<std::size_t>(frame.width * frame.height * 4));
    // A background per display and a bar that moves one column per millisecond of media time.
    const auto base = static_cast<std::uint8_t>(40 + (id * 37) % 160);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(runtime_.now(Clock::media)).count();
    // The bar starts over at the left after as many milliseconds as the picture has columns, 3024
    // on the built-in screen. Two frames at the same media time are equal.
    const std::int64_t bar = millis % frame.width;
    for (std::int64_t row = 0; row < frame.height; ++row) {
        std::uint8_t* line = frame.bgrx.data() + row * frame.width * 4;
        // Runs from 0 in the top row to 254 in the last of 1964 rows, so a picture upside down can
        // be told apart.
        const auto shade = static_cast<std::uint8_t>((row * 255) / frame.height);
        for (std::int64_t column = 0; column < frame.width; ++column) {
            // Eight columns wide, and cut off at the right edge rather than continued at the left.
            const bool onBar = column >= bar && column < bar + 8;
            line[column * 4 + 0] = onBar ? 255 : base;
            line[column * 4 + 1] = onBar ? 255 : shade;
            line[column * 4 + 2] = onBar ? 255 : static_cast<std::uint8_t>(255 - base);
            line[column * 4 + 3] = 0;
        }
    }
    return frame;
}

} // namespace orvane::platform
