#pragma once

// The services the application runs on, made for this computer: the X server's displays, capture
// and input when one can be opened, the simulated ones otherwise (the host then serves tablets
// without a screen); and the desktop's user defaults, keychain, notices, sleep and wake, network
// path, login item, updates and application shell. It owns them all for the life of the
// process. Needs a QApplication; main thread only.

#include "Orvane/app/AppEnvironment.hpp"
#include "Orvane/link/AdbServerOwnership.hpp"
#include "Platform/PlatformChoice.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

// adb as the host runs it: Debian's adb on PATH, else one in the program's resources folder;
// none when neither exists.
std::optional<std::filesystem::path> findAdb(const char* pathVariable,
                                             const std::filesystem::path& resourcesFolder);

// Where the adb client looks for its server, from its environment (ADB_SERVER_SOCKET, else
// ANDROID_ADB_SERVER_ADDRESS and ANDROID_ADB_SERVER_PORT); none for a socket that is not TCP or
// a value adb would not take.
struct AdbServerAddress {
    std::string host = "localhost";
    std::uint16_t port = 5037;
    bool operator==(const AdbServerAddress&) const = default;
};
std::optional<AdbServerAddress> adbServerAddress(const char* serverSocket, const char* address,
                                                 const char* port);
// Whether something accepts connections where the adb client looks for its server; true when
// that cannot be told.
bool adbServerAnswers();

class DesktopPlatform {
public:
    // Null when the X server was asked for at launch and cannot be opened, and, without a
    // screen, when the host's folders are not the user's own and closed to others: nobody would
    // see why it serves nothing (both logged). `lockRefused`: why the launch could not take the
    // single-instance lock, for the user; it then serves nothing either.
    static std::unique_ptr<DesktopPlatform>
    make(platform::Runtime& runtime, const platform::PlatformChoice& choice,
         platform::ApplicationShell& shell, std::optional<std::string> lockRefused = std::nullopt);
    ~DesktopPlatform();

    DesktopPlatform(const DesktopPlatform&) = delete;
    DesktopPlatform& operator=(const DesktopPlatform&) = delete;

    bool onX11() const { return onX11_; }
    // Why this launch serves no tablet, for the user (the main window's error): the lock could
    // not be taken, or the data folder and the settings' folder are not used; none when it
    // serves.
    const std::optional<std::string>& cannotServe() const { return cannotServe_; }
    AppEnvironment environment();

private:
    struct Services;
    explicit DesktopPlatform(platform::Runtime& runtime, platform::ApplicationShell& shell);

    platform::Runtime& runtime_;
    platform::ApplicationShell& shell_;
    std::unique_ptr<Services> services_;
    bool onX11_ = false;
    std::optional<std::string> cannotServe_;
};

} // namespace orvane
