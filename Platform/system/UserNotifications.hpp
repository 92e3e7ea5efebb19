#pragma once

// Local user notifications ("notices"): posted at once, each under a fresh identifier. The
// application's notification server is the desktop's freedesktop notification service on the
// session bus; tests use RecordingUserNotifications.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QObject;

namespace orvane::platform {

struct UserNotice {
    std::string identifier;
    std::string title;
    // Plain text: the center never lets the server read it as markup.
    std::string body;
    bool operator==(const UserNotice&) const = default;
};

// A fresh UUID string ("8-4-4-4-12" hex digits, upper case) for a notice's identifier.
std::string makeNoticeIdentifier();

class UserNotificationCenter {
public:
    // Called once on the main thread, with the failure's description or nothing.
    using Completion = std::function<void(std::optional<std::string> error)>;

    virtual ~UserNotificationCenter() = default;
    // Asks to post alerts. Whether they are allowed is not reported.
    virtual void requestAuthorization(Completion completion) = 0;
    // Posts `notice` now. A notice that arrives while the application is active is not shown.
    virtual void add(UserNotice notice, Completion completion) = 0;
};

// Notices through org.freedesktop.Notifications. The body is escaped when the server says it
// reads markup, so a name from a peer is always shown as it is. Construct and use on the main
// thread of a running QCoreApplication.
class FreedesktopNotifications final : public UserNotificationCenter {
public:
    // `busAddress`: a D-Bus address to use instead of the session bus (tests).
    FreedesktopNotifications(std::string applicationName, std::function<bool()> isApplicationActive,
                             std::optional<std::string> busAddress = std::nullopt);
    ~FreedesktopNotifications() override;
    FreedesktopNotifications(const FreedesktopNotifications&) = delete;
    FreedesktopNotifications& operator=(const FreedesktopNotifications&) = delete;

    void requestAuthorization(Completion completion) override;
    void add(UserNotice notice, Completion completion) override;

private:
    struct State;
    void notify(const UserNotice& notice, Completion completion);
    std::shared_ptr<State> state_;
};

// The twin for tests: keeps what was posted; failures can be scripted.
class RecordingUserNotifications final : public UserNotificationCenter {
public:
    void requestAuthorization(Completion completion) override;
    void add(UserNotice notice, Completion completion) override;

    std::vector<UserNotice> posted;
    int authorizationRequests = 0;
    // Handed to the completions instead of success while set.
    std::optional<std::string> failure;
};

} // namespace orvane::platform
