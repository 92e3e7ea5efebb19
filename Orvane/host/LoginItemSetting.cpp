/*
 * Keeps two cached values, the state and the last error, and calls onChange when either changes.
 * setEnabled clears the old error, asks the service, records a failure and then re-reads the
 * status through refresh. Until the first refresh the state reads off.
 */
#include "Orvane/host/LoginItemSetting.hpp"

#include "Platform/system/Log.hpp"

namespace orvane {

namespace {

const platform::Logger log{"LoginItemSetting"};

} // namespace

LoginItemSetting::LoginItemSetting(platform::LoginItemService& service)
    : service_(service) {}

void LoginItemSetting::refresh() {
    switch (service_.status()) {
    case platform::LoginItemStatus::enabled:
        setState(LoginItemState::on);
        return;
    case platform::LoginItemStatus::requiresApproval:
        setState(LoginItemState::needsApproval);
        return;
    case platform::LoginItemStatus::notRegistered:
    case platform::LoginItemStatus::notFound:
    case platform::LoginItemStatus::namesAnotherProgram:
        break;
    }
    setState(LoginItemState::off);
}

void LoginItemSetting::setEnabled(bool enabled) {
    // A retry that fails with the same text notifies twice, once for this clearing and once for
    // the message set again.
    setErrorMessage(std::nullopt);
    try {
        if (enabled) {
            service_.registerItem();
        } else {
            service_.unregisterItem();
        }
    } catch (const platform::LoginItemError& error) {
        log.error("login item %s failed: %{public}s", enabled ? "register" : "unregister",
                  error.description());
        setErrorMessage(error.description());
    }
    // Also runs after a failure, so the state matches the service even then.
    refresh();
}

void LoginItemSetting::setState(LoginItemState state) {
    if (state == state_) {
        return;
    }
    // Stored before the callback, so an observer that reads state() sees the new value.
    state_ = state;
    if (onChange) {
        onChange();
    }
}

void LoginItemSetting::setErrorMessage(std::optional<std::string> message) {
    if (message == errorMessage_) {
        return;
    }
    errorMessage_ = std::move(message);
    if (onChange) {
        onChange();
    }
}

} // namespace orvane
