#pragma once

// The user's choice to open the application at login, mirrored from the system's login-item
// service: registering and unregistering go to the service, and the state always shows what the
// service reports, not what the user asked for. Main thread only.

#include "Platform/system/LoginItems.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvane {

enum class LoginItemState : std::uint8_t { on = 0, off = 1, needsApproval = 2 };

class LoginItemSetting {
public:
    explicit LoginItemSetting(platform::LoginItemService& service);

    LoginItemState state() const { return state_; }
    // The description of the last failed registration or unregistration.
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

    // Called after a change of state or errorMessage (never for an equal value).
    std::function<void()> onChange;

    void refresh();
    void setEnabled(bool enabled);

private:
    void setState(LoginItemState state);
    void setErrorMessage(std::optional<std::string> message);

    platform::LoginItemService& service_;
    LoginItemState state_ = LoginItemState::off;
    std::optional<std::string> errorMessage_;
};

} // namespace orvane
