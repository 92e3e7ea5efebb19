#pragma once

// The application's own notices: the permission to post them, asked for at launch, the notice
// of a tablet that the stream server refused, and posting one. A notice has the title "Orvane"
// and is delivered at once under a fresh identifier.

#include "Platform/system/UserNotifications.hpp"

#include <string>

namespace orvane {

class AppNotices {
public:
    explicit AppNotices(platform::UserNotificationCenter& center)
        : center_(center) {}

    // Asks to post alerts; the answer is not used, an error is logged.
    void requestAuthorization();
    // The stream server's blocked-device handler.
    void noticeBlockedDevice(const std::string& deviceName);
    void postNotice(const std::string& body);

private:
    platform::UserNotificationCenter& center_;
};

} // namespace orvane
