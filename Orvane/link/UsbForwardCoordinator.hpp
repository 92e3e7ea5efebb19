#pragma once

// adb reverse forwarding for a tablet on the USB cable. Every two seconds (counted from the end
// of the previous poll) the coordinator asks the bundled adb for its device list, picks the
// first USB device that has authorized this computer, and installs one reverse rule per port
// (9000 for the stream server, 9001 for the readiness port) on it, after removing the rules it
// set before. `state` tells the rest of the application whether forwarding is in place.
//
// The adb runs happen off the main thread; the coordinator itself is used on the main thread
// only. The installed rules are guarded by their own lock: stop() waits for an installation in
// progress, and an installation begun under an older start finds its generation gone and does
// nothing, so no rule outlives stop().

#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/Bundle.hpp"
#include "Platform/system/ChildProcess.hpp"
#include "Platform/system/Log.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

enum class ForwardState {
    noDevice,     // no usable device, or forwarding stopped
    unauthorized, // no usable device, but a listed one has not authorized this computer
    forwarding,   // the rules are installed for the first usable device
};

// Runs adb with an argument list (the program's path not included); gives its standard output
// on success, nothing when it could not run, timed out, failed or wrote no valid UTF-8.
// Blocking.
using AdbRunner = std::function<std::optional<std::string>(const std::vector<std::string>&)>;

// What a device list says: the serial chosen for forwarding, and whether some device has not
// authorized this computer.
struct ParsedDevices {
    std::optional<std::string> serial;
    bool unauthorized = false;
    bool operator==(const ParsedDevices&) const = default;
};

class UsbForwardCoordinator : public std::enable_shared_from_this<UsbForwardCoordinator> {
public:
    static constexpr std::uint16_t streamPort = 9000;
    static constexpr std::uint16_t readinessPort = 9001;
    static constexpr platform::Duration pollInterval = std::chrono::seconds(2);

    // The runner for the "adb" resource of the bundle; none when it is not there.
    static std::optional<AdbRunner>
    bundledAdbRunner(const platform::Bundle& bundle = platform::Bundle::main());
    // The runner for an adb program at `executable`. It logs its failures in "UsbForward".
    static AdbRunner adbRunner(std::filesystem::path executable,
                               platform::ChildProcessLimits limits = {});

    static ParsedDevices parseDevices(std::string_view output);

    // `ports` in the order their rules are added (the application passes 9000, 9001).
    static std::shared_ptr<UsbForwardCoordinator> make(platform::Runtime& runtime,
                                                       std::vector<std::uint16_t> ports,
                                                       std::optional<AdbRunner> runner);
    ~UsbForwardCoordinator();

    UsbForwardCoordinator(const UsbForwardCoordinator&) = delete;
    UsbForwardCoordinator& operator=(const UsbForwardCoordinator&) = delete;

    // Starts the poll loop; does nothing while it runs.
    void start();
    // Stops the poll loop and removes every installed rule (waits for the adb runs; call it
    // when the application terminates); `state` becomes noDevice.
    void stop();

    ForwardState state() const { return state_; }
    const std::optional<std::string>& forwardedSerial() const { return forwardedSerial_; }
    bool isPolling() const { return pollTask_ != platform::TaskHandle{}; }

    // Observers are called on the main thread at every assignment of `state`, also when the
    // value stays the same. Hold the owner weakly in the callback.
    using StateObserver = std::function<void(ForwardState)>;
    std::uint64_t addStateObserver(StateObserver observer);
    void removeStateObserver(std::uint64_t id);

    struct ReverseRules; // the installed rules and their lock

private:
    UsbForwardCoordinator(platform::Runtime& runtime, std::vector<std::uint16_t> ports,
                          std::optional<AdbRunner> runner);

    QCoro::Task<void> pollOnce(std::uint64_t generation, platform::CancellationToken token);
    QCoro::Task<bool> installRules(std::string serial, std::uint64_t generation,
                                   platform::CancellationToken token);
    void setState(ForwardState state);

    platform::Runtime& runtime_;
    std::shared_ptr<ReverseRules> reverseRules_;
    std::optional<AdbRunner> runAdb_;
    platform::Logger log_{"UsbForward"};

    ForwardState state_ = ForwardState::noDevice;
    platform::TaskHandle pollTask_;
    std::optional<std::string> forwardedSerial_;
    std::map<std::uint64_t, StateObserver> observers_;
    std::uint64_t nextObserverId_ = 1;
};

} // namespace orvane
