/*
 * Holds at most one virtual display and brings it from creation to a state in which its pixel size
 * can be relied on. create() builds the display from a descriptor and a settings object chosen by
 * the same flag, and stores it only once the settings are accepted. waitUntilSettled() then polls
 * that stored display, undoing a mirror on the way, and answers its ID or throws. The other calls
 * work on the stored display and do nothing, or answer nothing, while there is none.
 */
#include "Orvane/display/VirtualDisplayController.hpp"

#include "Orvane/display/ModeCandidate.hpp"
#include "Platform/system/NumberText.hpp"
#include "Platform/system/PlatformWords.hpp"

namespace orvane {

using platform::Clock;

// description() reads case_ and reason_, so text_ must stay declared after both: members are
// initialised in declaration order. Keeping the finished text lets what() hand out a pointer that
// stays valid as long as the error object lives.
VirtualDisplayError::VirtualDisplayError(Case kind, std::string reason)
    : case_(kind)
    , reason_(std::move(reason))
    , text_(description()) {}

std::string VirtualDisplayError::description() const {
    switch (case_) {
    case Case::creationFailed:
        return "Couldn\u2019t create the virtual display: " + reason_;
    case Case::unsupported:
        return std::string(
            platform::platformText(platform::PlatformText::virtualDisplaysUnsupported));
    }
    // Reached only by a value outside the enumeration; both named cases return above.
    return {};
}

std::string secondsText(platform::Duration duration) {
    return platform::doubleText(std::chrono::duration<double>(duration).count()) + " seconds";
}

VirtualDisplayController::VirtualDisplayController(platform::Runtime& runtime,
                                                   platform::DisplayServices& services,
                                                   IsAPIAvailable isAPIAvailable,
                                                   DisplayMirroring& mirroring,
                                                   bool displaySettingsOn)
    : runtime_(runtime)
    , services_(services)
    , isAPIAvailable_(std::move(isAPIAvailable))
    , mirroring_(mirroring)
    , displaySettingsOn_(displaySettingsOn) {}

// The returned test keeps a reference to `services`, which must outlive each controller that holds
// the test. The question is put to the platform at each create() that has no display yet, not once
// at construction.
VirtualDisplayController::IsAPIAvailable
VirtualDisplayController::virtualDisplayClassPresent(platform::DisplayServices& services) {
    return [&services] { return services.virtualDisplayClassPresent(); };
}

platform::VirtualDisplayDescriptor
VirtualDisplayController::makeDescriptor(bool displaySettingsOn) {
    platform::VirtualDisplayDescriptor descriptor;
    descriptor.name = "Orvane";
    // The limits must cover each mode that makeSettings offers for the same flag: 2560×1600 fits
    // within 2960×1848. The square 3840 limit leaves room for a size in either orientation, such
    // as 2400×3840.
    descriptor.maxPixelsWide = displaySettingsOn ? 3840 : 2960;
    descriptor.maxPixelsHigh = displaySettingsOn ? 3840 : 1848;
    descriptor.sizeInMillimetres = {344, 215};
    descriptor.productID = 0x1234;
    descriptor.vendorID = 0x1AF1;
    descriptor.serialNumber = 1;
    descriptor.queueLabel = "com.orvane.mac.virtualdisplay";
    descriptor.terminationHandler = [] {};
    return descriptor;
}

platform::VirtualDisplaySettings VirtualDisplayController::makeSettings(bool displaySettingsOn) {
    platform::VirtualDisplaySettings settings;
    settings.hiDPI = true;
    auto add = [&](PixelSize size) {
        settings.modes.push_back({static_cast<std::uint32_t>(size.width),
                                  static_cast<std::uint32_t>(size.height), 60.0});
    };
    if (displaySettingsOn) {
        for (PixelSize size : ModeCandidate::backingSizes()) {
            add(size);
        }
    } else {
        for (PixelSize size :
             {PixelSize{2560, 1600}, PixelSize{2048, 1280}, PixelSize{1920, 1200}}) {
            add(size);
        }
    }
    return settings;
}

void VirtualDisplayController::create() {
    runtime_.assertMainThread("VirtualDisplayController::create");
    // A second call keeps the existing display, so its ID does not change under code that already
    // uses it. remove() has to come first to get a new one.
    if (display_) {
        return;
    }
    if (!isAPIAvailable_()) {
        throw VirtualDisplayError::unsupported();
    }
    auto display = services_.makeVirtualDisplay(makeDescriptor(displaySettingsOn_));
    // The null test comes first, so the settings are applied only to a display that was made. On
    // failure display_ stays empty and a later create() starts from the beginning.
    if (!display || !display->applySettings(makeSettings(displaySettingsOn_))) {
        // Letting go of the object removes whatever the platform made of it.
        throw VirtualDisplayError::creationFailed("the system rejected the display settings");
    }
    display_ = std::move(display);
}

void VirtualDisplayController::remove() {
    runtime_.assertMainThread("VirtualDisplayController::remove");
    display_.reset();
}

void VirtualDisplayController::moveWindowsToMainScreen() {
    runtime_.assertMainThread("VirtualDisplayController::moveWindowsToMainScreen");
    if (display_) {
        display_->moveWindowsToMainScreen();
    }
}

std::optional<std::uint32_t> VirtualDisplayController::currentDisplayID() const {
    if (!display_) {
        return std::nullopt;
    }
    return display_->displayID();
}

QCoro::Task<std::uint32_t>
VirtualDisplayController::waitUntilSettled(platform::CancellationToken token) {
    runtime_.assertMainThread("VirtualDisplayController::waitUntilSettled");
    const platform::ClockTime start = runtime_.now(Clock::continuous);
    std::optional<PixelSize> lastReport;
    platform::Duration stableSince{};
    std::optional<platform::Duration> mirroredSince;
    while (true) {
        const platform::Duration elapsed = runtime_.now(Clock::continuous) - start;
        // Looked up afresh on each pass, because remove() can run while this coroutine sleeps. An
        // ID of 0 stands for no usable display, and the pass then counts as one without a report.
        const std::uint32_t id = display_ ? display_->displayID() : 0;
        std::optional<PixelSize> report;
        bool mirrorPoll = false;
        if (id != 0 && mirroring_.mirroredDisplay(id) != 0) {
            mirrorPoll = true;
            // The first sighting only notes the time. Attempts to switch follow at least 250 ms
            // apart, about five polls, whether or not the previous one succeeded: a mirror first
            // seen at 0.10 s is switched at about 0.35 s.
            if (!mirroredSince) {
                mirroredSince = elapsed;
            } else if (elapsed - *mirroredSince >= mirrorSwitchSpacing) {
                const bool switched = mirroring_.switchToExtended(id);
                mirroredSince = elapsed;
                if (switched) {
                    log_.notice("display %{public}u was saved as mirrored — switched it back to "
                                "extended",
                                id);
                }
            }
        } else if (id != 0) {
            if (const auto mode = services_.currentMode(id)) {
                report = PixelSize{mode->pixelWidth, mode->pixelHeight};
            }
        }
        // A change of any kind restarts the stability time, including to or from no report. A
        // mirrored pass has no report, so after the switch the size must hold for the full 0.5 s.
        // A size first seen at 0.20 s and unchanged since is accepted from 0.70 s on.
        if (report != lastReport) {
            stableSince = elapsed;
        }
        lastReport = report;
        if (report && report->width >= 640 && report->height >= 400 &&
            elapsed - stableSince >= stableFor) {
            log_.notice("display %{public}u settled at %{public}s px after %{public}s", id,
                        report->description(), secondsText(elapsed));
            co_return id;
        }
        // Tested after the success check, so a size that has just become stable at the limit is
        // still accepted.
        if (elapsed < settleLimit) {
            co_await runtime_.sleep(pollInterval, Clock::continuous, token);
            continue;
        }
        // The mirror is named first because a mirrored pass leaves lastReport empty, which would
        // otherwise read as "no mode". Only the last pass counts here.
        const std::string reported =
            mirrorPoll ? "a mirror of another display that could not be switched back to extended"
            : !lastReport ? "no mode"
                          : lastReport->description() + " pixels";
        log_.error("display %{public}u did not settle within %{public}s; last reported %{public}s",
                   id, secondsText(settleLimit), reported);
        throw VirtualDisplayError::creationFailed(
            "the virtual display did not settle on a usable resolution in time (it reported " +
            reported + ")");
    }
}

} // namespace orvane
