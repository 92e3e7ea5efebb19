/*
 * Hands notices to the notification centre without waiting for the outcome; errors come back
 * through callbacks and end in the log.
 */
#include "Orvane/host/AppNotices.hpp"

#include "Orvane/shared/DeviceName.hpp"
#include "Platform/system/Log.hpp"

namespace orvane {

namespace {

const platform::Logger log{"OrvaneApp"};

} // namespace

void AppNotices::requestAuthorization() {
    center_.requestAuthorization([](std::optional<std::string> error) {
        if (error) {
            log.error("notification authorization failed: %{public}s", *error);
        }
    });
}

void AppNotices::noticeBlockedDevice(const std::string& deviceName) {
    postNotice("Blocked “" + isolatedName(deviceName) +
               "” — it failed verification and was not allowed to connect.");
}

void AppNotices::postNotice(const std::string& body) {
    // The callback captures nothing from this object, so it may run after the AppNotices is gone.
    // The caller does not learn of a failure.
    center_.add({platform::makeNoticeIdentifier(), "Orvane", body},
                [](std::optional<std::string> error) {
                    if (error) {
                        log.error("failed to post notice: %{public}s", *error);
                    }
                });
}

} // namespace orvane
