#pragma once

#include "Orvane/display/DisplayConfiguring.hpp"
#include "Orvane/shared/ParkableDisplay.hpp"
#include "Platform/displays/DisplayServices.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/Log.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

class VirtualDisplayError : public std::exception {
public:
    enum class Case { creationFailed, unsupported };

    static VirtualDisplayError creationFailed(std::string reason) {
        return VirtualDisplayError(Case::creationFailed, std::move(reason));
    }
    static VirtualDisplayError unsupported() { return VirtualDisplayError(Case::unsupported, {}); }

    Case kind() const { return case_; }
    const std::string& reason() const { return reason_; }
    std::string description() const;
    const char* what() const noexcept override { return text_.c_str(); }

    bool operator==(const VirtualDisplayError& other) const {
        return case_ == other.case_ && reason_ == other.reason_;
    }

private:
    VirtualDisplayError(Case kind, std::string reason);
    Case case_;
    std::string reason_;
    std::string text_;
};

// Owns the one virtual display that is streamed: creates it, waits until it has settled on a
// usable pixel size (switching it back to extended when the platform restores it as a mirror)
// and lets it go. The display exists exactly as long as the controller holds it. Logs under
// "VirtualDisplay". Main thread only.
class VirtualDisplayController final : public ParkableDisplay {
public:
    using IsAPIAvailable = std::function<bool()>;

    static constexpr std::chrono::milliseconds pollInterval{50};
    static constexpr std::chrono::milliseconds stableFor{500};
    static constexpr std::chrono::milliseconds mirrorSwitchSpacing{250};
    static constexpr std::chrono::seconds settleLimit{10};

    // `displaySettingsOn` selects the large limits and the full mode ladder (true) or the small
    // limits and three modes (false).
    VirtualDisplayController(platform::Runtime& runtime, platform::DisplayServices& services,
                             IsAPIAvailable isAPIAvailable, DisplayMirroring& mirroring,
                             bool displaySettingsOn);

    // The production availability test: whether the platform offers the virtual display class.
    static IsAPIAvailable virtualDisplayClassPresent(platform::DisplayServices& services);

    static platform::VirtualDisplayDescriptor makeDescriptor(bool displaySettingsOn);
    static platform::VirtualDisplaySettings makeSettings(bool displaySettingsOn);

    void create() override;
    // Polls every 50 ms on the continuous clock until one size of at least 640×400 pixels has
    // held for 0.5 s; gives up after 10 s.
    QCoro::Task<std::uint32_t> waitUntilSettled(platform::CancellationToken token = {}) override;
    void remove() override;
    void moveWindowsToMainScreen() override;
    std::optional<std::uint32_t> currentDisplayID() const override;

    const platform::VirtualDisplay* display() const { return display_.get(); }

private:
    platform::Runtime& runtime_;
    platform::DisplayServices& services_;
    IsAPIAvailable isAPIAvailable_;
    std::unique_ptr<platform::VirtualDisplay> display_;
    DisplayMirroring& mirroring_;
    bool displaySettingsOn_;
    platform::Logger log_{"VirtualDisplay"};
};

// How display code writes a span of time in its log lines and messages: "10.0 seconds",
// "0.55 seconds".
std::string secondsText(platform::Duration duration);

} // namespace orvane
