/*
 * Builds the X11 or the simulated set of displays, capture, permissions and input once, in `make`,
 * then adds the desktop services both share. All of it is kept in one `Services` struct, and
 * `environment()` hands out its contents together with callbacks for the work done later. Because
 * the environment draws on that struct and on the runtime and shell held by reference, these must
 * outlive its users. The free functions at the top find the adb program and tell whether a server
 * already answers where adb would look for one, which decides whose server it is.
 */
#include "Orvane/app/DesktopPlatform.hpp"

#include "Orvane/host/HostStateModel.hpp"
#include "Orvane/host/SelfRelaunch.hpp"
#include "Platform/capture/SimulatedCaptureSystem.hpp"
#include "Platform/capture/X11CaptureSystem.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/displays/X11DisplayServices.hpp"
#include "Platform/events/SimulatedEventPoster.hpp"
#include "Platform/events/X11EventPoster.hpp"
#include "Platform/keychain/FileKeychain.hpp"
#include "Platform/network/AvahiServiceAdvertiser.hpp"
#include "Platform/system/JsonFileUserDefaults.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/system/PlatformWords.hpp"
#include "Platform/system/PrivateFolder.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <netdb.h>
#include <poll.h>
#include <sstream>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane {

namespace {

// The permissions as this platform grants them: what its capture and input can do.
class PlatformPermissions final : public platform::PrivacyPermissions {
public:
    // Screen recording is asked through functions at each call, so its answer can change while the
    // host runs. Accessibility is a fixed value settled at construction.
    PlatformPermissions(std::function<bool()> screenRecording,
                        std::function<void()> requestScreenRecording, bool accessibility)
        : screenRecording_(std::move(screenRecording))
        , requestScreenRecording_(std::move(requestScreenRecording))
        , accessibility_(accessibility) {}

    bool screenRecordingAllowed() const override { return screenRecording_(); }
    void requestScreenRecording() override { requestScreenRecording_(); }
    bool accessibilityAllowed() const override { return accessibility_; }
    // Nothing to request: whether input can be posted was settled when the platform was made.
    void requestAccessibility() override {}

private:
    std::function<bool()> screenRecording_;
    std::function<void()> requestScreenRecording_;
    bool accessibility_;
};

// The link names the running binary whatever the working folder or the name it was started by. If
// it cannot be read, the bare program name stands in, so the login item still gets a command.
std::filesystem::path runningProgram() {
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path("orvane") : program;
}

// The folders' refusals for the user, as one text; none when neither is refused.
std::optional<std::string> foldersRefusal(const std::optional<std::string>& folder,
                                          const std::optional<std::string>& settings) {
    std::string refused;
    // Pointers avoid copying the two optionals; `*refusal` is then the optional and `**refusal`
    // its text. Refusals "A" and "B" give "A; and B", a single one stands alone.
    for (const auto* refusal : {&folder, &settings}) {
        if (*refusal) {
            refused += (refused.empty() ? "" : "; and ") + **refusal;
        }
    }
    if (refused.empty()) {
        return std::nullopt;
    }
    return std::string(platform::platformText(platform::PlatformText::foldersRefused)) + refused;
}

} // namespace

// PATH is searched first, in its own order, and the resources folder only when nothing there fits.
// A null `pathVariable` just skips the first search.
std::optional<std::filesystem::path> findAdb(const char* pathVariable,
                                             const std::filesystem::path& resourcesFolder) {
    // Both tests are needed: a folder named adb usually passes the execute check, and a plain file
    // may not be executable. With the error code overload an unreadable path counts as no program
    // instead of throwing.
    const auto isProgram = [](const std::filesystem::path& candidate) {
        std::error_code error;
        return std::filesystem::is_regular_file(candidate, error) &&
               ::access(candidate.c_str(), X_OK) == 0;
    };
    if (pathVariable != nullptr) {
        std::stringstream folders{std::string(pathVariable)};
        std::string folder;
        while (std::getline(folders, folder, ':')) {
            // An empty or relative entry would make the lookup depend on the working folder.
            if (folder.empty() || folder.front() != '/') {
                continue;
            }
            if (const auto candidate = std::filesystem::path(folder) / "adb";
                isProgram(candidate)) {
                return candidate;
            }
        }
    }
    // An empty path joined with "adb" would be the relative path "adb", looked up in the working
    // folder.
    if (!resourcesFolder.empty()) {
        if (const auto candidate = resourcesFolder / "adb"; isProgram(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// A `serverSocket` that is set decides alone, and the other two are then not read. Null and an
// empty string both count as not set.
std::optional<AdbServerAddress> adbServerAddress(const char* serverSocket, const char* address,
                                                 const char* port) {
    const auto number = [](std::string_view text) -> std::optional<std::uint16_t> {
        // Digits only and at most five of them: signs and spaces are refused, and the largest
        // text, "99999", fits an int, so `std::stoi` cannot throw. The range test then drops "0"
        // and "70000".
        if (text.empty() || text.size() > 5 ||
            !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        const int value = std::stoi(std::string(text));
        if (value < 1 || value > 65535) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(value);
    };
    if (serverSocket != nullptr && *serverSocket != '\0') {
        // "tcp:PORT" or "tcp:HOST:PORT"; any other kind of socket is not probed.
        std::string_view spec(serverSocket);
        if (!spec.starts_with("tcp:")) {
            return std::nullopt;
        }
        spec.remove_prefix(4);
        // The last colon splits off the port. "tcp:5038" has none left after the prefix and gives
        // localhost and 5038; "tcp:box:5038" gives box and 5038.
        const auto colon = spec.rfind(':');
        const std::string_view host =
            colon == std::string_view::npos ? std::string_view("localhost") : spec.substr(0, colon);
        const auto value = number(colon == std::string_view::npos ? spec : spec.substr(colon + 1));
        // "tcp::5038" has a port but an empty host and gives no address.
        if (!value || host.empty()) {
            return std::nullopt;
        }
        return AdbServerAddress{std::string(host), *value};
    }
    // Starts from the struct's defaults, and each variable replaces its own part: with only the
    // port set to 5040 the result is localhost and 5040.
    AdbServerAddress result;
    if (address != nullptr && *address != '\0') {
        result.host = address;
    }
    if (port != nullptr && *port != '\0') {
        const auto value = number(port);
        // A port that is set but unusable gives no address rather than the default port, where a
        // different server might answer.
        if (!value) {
            return std::nullopt;
        }
        result.port = *value;
    }
    return result;
}

// Reads the environment at each call and blocks while it connects, waiting up to one second for
// each address the host name resolves to.
bool adbServerAnswers() {
    const auto where = adbServerAddress(std::getenv("ADB_SERVER_SOCKET"),
                                        std::getenv("ANDROID_ADB_SERVER_ADDRESS"),
                                        std::getenv("ANDROID_ADB_SERVER_PORT"));
    if (!where) {
        // A server that cannot be probed counts as someone else's: it is never stopped.
        return true;
    }
    addrinfo hints{};
    // A name such as localhost can resolve to both IPv4 and IPv6 while the server listens on only
    // one, so both families are tried.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(where->host.c_str(), std::to_string(where->port).c_str(), &hints, &found) !=
        0) {
        // A name that does not resolve leaves the question open, which counts as an answering
        // server, as above.
        return true;
    }
    bool answers = false;
    for (const addrinfo* entry = found; entry != nullptr && !answers; entry = entry->ai_next) {
        // Non-blocking, so that the wait is bounded by the poll below and not by the system's
        // connect timeout. Close-on-exec keeps the socket out of programs started meanwhile.
        const int fd =
            ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            continue;
        }
        if (::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
            answers = true;
        } else if (errno == EINPROGRESS) {
            // The socket turns writable when the attempt ends, whether it succeeded or failed, so
            // `SO_ERROR` has to tell which. A refused connection gives a poll result of 1 with a
            // nonzero error; a timeout gives 0. Both count as no answer from this address.
            pollfd waiting{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            answers = ::poll(&waiting, 1, 1000) == 1 &&
                      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return answers;
}

// Members are destroyed from last to first, so the order matters: the event poster, the
// permissions and the capture refer to members above them and are released before those. Keep a
// new member below whatever it refers to.
struct DesktopPlatform::Services {
    std::unique_ptr<platform::DisplayServices> displays;
    std::unique_ptr<platform::CaptureSystem> capture;
    std::shared_ptr<platform::PrivacyPermissions> permissions;
    std::shared_ptr<platform::EventPosting> eventPoster;
    std::unique_ptr<platform::JsonFileUserDefaults> defaults;
    platform::ApplicationSupportFolder folder;
    std::shared_ptr<platform::Keychain> keychain;
    std::shared_ptr<platform::ServiceAdvertiser> advertiser;
    std::unique_ptr<platform::UserNotificationCenter> notifications;
    std::unique_ptr<platform::SleepWakeNotifier> sleepWake;
    std::unique_ptr<platform::NetworkPathMonitor> networkPath;
    std::unique_ptr<platform::LoginItemService> loginItems;
    // Set together with `adbServer`; without an adb program both stay empty.
    std::optional<AdbRunner> adb;
    std::shared_ptr<AdbServerOwnership> adbServer;
};

// Leaves the services empty. The constructor is private, so an object reaches a caller only
// through `make`, which fills them first.
DesktopPlatform::DesktopPlatform(platform::Runtime& runtime, platform::ApplicationShell& shell)
    : runtime_(runtime)
    , shell_(shell)
    , services_(std::make_unique<Services>()) {}

// Defined here because the header only declares `Services`, and deleting it through the unique_ptr
// needs the complete type.
DesktopPlatform::~DesktopPlatform() = default;

std::unique_ptr<DesktopPlatform> DesktopPlatform::make(platform::Runtime& runtime,
                                                       const platform::PlatformChoice& choice,
                                                       platform::ApplicationShell& shell,
                                                       std::optional<std::string> lockRefused) {
    const platform::Logger log("OrvaneApp");
    // `std::make_unique` cannot reach the private constructor. An early return below destroys the
    // object with whatever was already put into it.
    std::unique_ptr<DesktopPlatform> made(new DesktopPlatform(runtime, shell));
    Services& s = *made->services_;

    if (choice.kind == platform::PlatformKind::x11) {
        std::string why;
        std::unique_ptr<platform::X11DisplayServices> displays =
            platform::X11DisplayServices::open(runtime, choice.displayName, &why);
        // Does not fall back to the simulated platform: a launch that chose X11 ends when the
        // server cannot be opened.
        if (!displays) {
            log.error("cannot use the X server %{public}s: %{public}s", choice.displayName, why);
            return nullptr;
        }
        // This reference and `captureSystem` below stay valid after the pointers move into `s`: a
        // move changes the owner, not the object's address. The callbacks hold these references
        // and read the origin when called instead of keeping a copy.
        platform::X11DisplayServices& services = *displays;
        auto capture = std::make_unique<platform::X11CaptureSystem>(
            runtime, services, choice.displayName, [&services] { return services.originInRoot(); });
        platform::X11CaptureSystem& captureSystem = *capture;
        std::shared_ptr<platform::EventPosting> poster = platform::X11EventPoster::open(
            runtime, choice.displayName,
            [&services] {
                const auto origin = services.originInRoot();
                return platform::EventPoint{origin.x, origin.y};
            },
            &why);
        // Not fatal: displays and capture still work without input, and accessibility is reported
        // as not allowed.
        if (!poster) {
            log.error("the tablet's input cannot reach this X server: %{public}s", why);
        }
        // Has to come before the poster is moved into `s`: a moved-from shared_ptr is null, and
        // `poster != nullptr` would then report input as not allowed.
        s.permissions = std::make_shared<PlatformPermissions>(
            [&captureSystem] { return captureSystem.preflightScreenCaptureAccess(); },
            [&captureSystem] { captureSystem.requestScreenCaptureAccess(); }, poster != nullptr);
        s.eventPoster = std::move(poster);
        s.displays = std::move(displays);
        s.capture = std::move(capture);
        made->onX11_ = true;
    } else {
        s.displays = std::make_unique<platform::SimulatedDisplayServer>(
            runtime, std::vector{platform::SimulatedDisplayServer::defaultBuiltinScreen()});
        // Built on the simulated displays, which therefore have to be in `s` already.
        s.capture = std::make_unique<platform::SimulatedCaptureSystem>(runtime, *s.displays);
        s.permissions = std::make_shared<platform::SimulatedPrivacyPermissions>();
        s.eventPoster = std::make_shared<platform::SimulatedEventPoster>(runtime);
    }

    s.defaults = std::make_unique<platform::JsonFileUserDefaults>(
        platform::JsonFileUserDefaults::defaultFile());
    // Decided at the launch for every store, and again before each start: files that others
    // could have written are never trusted.
    made->cannotServe_ = std::move(lockRefused);
    if (const auto refused = foldersRefusal(s.folder.refusal(), s.defaults->refusal())) {
        const std::string& folders = *refused;
        log.error("%{public}s", folders);
        // On X11 the launch goes on, so that the window can show the reason kept below.
        if (!made->onX11_) {
            log.error("no tablet can be served without these folders; ending");
            return nullptr;
        }
        // A lock refusal comes first and the folders follow on a line of their own.
        made->cannotServe_ = made->cannotServe_ ? *made->cannotServe_ + "\n" + folders : folders;
    }
    s.keychain = std::make_shared<platform::FileKeychain>(s.folder);
    s.advertiser = std::make_shared<platform::AvahiServiceAdvertiser>();
    s.notifications = std::make_unique<platform::FreedesktopNotifications>(
        "Orvane", [&shell] { return shell.isActive(); });
    s.sleepWake = std::make_unique<platform::LogindSleepWakeNotifier>();
    s.networkPath = std::make_unique<platform::QtNetworkPathMonitor>();
    // Stays empty when no autostart folder can be named. The login item is made all the same,
    // because `environment()` dereferences it unconditionally.
    std::filesystem::path entryFile;
    try {
        entryFile = platform::XdgAutostartLoginItem::defaultEntryFile();
    } catch (const std::exception& error) {
        log.error("no autostart folder: %{public}s", std::string(error.what()));
    }
    s.loginItems =
        std::make_unique<platform::XdgAutostartLoginItem>(entryFile, runningProgram(), "Orvane");

    const auto adb = findAdb(std::getenv("PATH"), platform::Bundle::main().resourcesFolder());
    if (adb) {
        log.notice("USB forwarding runs %{public}s", adb->string());
        // The probe is handed over as a function, so the server is looked for when the ownership
        // asks and not at this point.
        s.adbServer = std::make_shared<AdbServerOwnership>(UsbForwardCoordinator::adbRunner(*adb),
                                                           [] { return adbServerAnswers(); });
        // The host gets the ownership's runner, not the plain one, so its adb commands pass
        // through the object that later decides whether to stop the server.
        s.adb = s.adbServer->runner();
    } else {
        log.notice("adb is not installed: tablets connect over the network only");
    }
    return made;
}

// Dereferences the service pointers without a check, relying on `make` having filled them on both
// platforms.
AppEnvironment DesktopPlatform::environment() {
    Services& s = *services_;
    return AppEnvironment{
        .runtime = runtime_,
        .displays = *s.displays,
        .capture = *s.capture,
        .permissions = s.permissions,
        .eventPoster = s.eventPoster,
        .defaults = *s.defaults,
        .folder = s.folder,
        .keychain = s.keychain,
        .streamListeners = VideoStreamServer::tlsListenerFactory(runtime_),
        .readinessListeners = UsbReadinessServer::tcpListenerFactory(runtime_),
        .advertiser = s.advertiser,
        .notifications = *s.notifications,
        .sleepWake = *s.sleepWake,
        .networkPath = *s.networkPath,
        .loginItems = *s.loginItems,
        .makeUpdater = platform::PackageManagedUpdater::factory(),
        .shell = shell_,
        .adb = s.adb,
        .stopAdbServer =
            [server = s.adbServer] {
                // The lambda holds its own shared pointer, which keeps the ownership alive for a
                // late call and is null when no adb was found.
                if (server) {
                    server->stopServerIfStarted();
                }
            },
        .streamPort = VideoStreamServer::standardPort,
        .readinessPort = UsbReadinessServer::standardPort,
        .launchRelaunchHelper = [] { launchRelaunchHelper(); },
        .armHardExit = [] { armHardExit(); },
        .now = [] { return std::chrono::system_clock::now(); },
        .preferredLanguage = [] { return systemPreferredLanguage(); },
        .cannotServe = cannotServe_,
        // A folder others took over since the launch: the stores refuse it already, and no
        // tablet is served without them.
        .folderRefusal =
            [settings = s.defaults->file().parent_path()] {
                // A new `ApplicationSupportFolder` is made for each call, so the folder is judged
                // as it is now, not as it was at launch. The settings path was copied into the
                // lambda, and that folder is checked against the current user's id.
                return foldersRefusal(platform::ApplicationSupportFolder().refusal(),
                                      platform::privateFolderProblem(settings, ::getuid()));
            },
        .encoderMeasurement = EncoderCapabilitiesProbe::thisMachine(s.folder),
    };
}

} // namespace orvane
