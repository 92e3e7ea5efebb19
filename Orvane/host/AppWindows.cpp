/*
 * Keeps the set of open windows in step with the application's activation policy and routes window
 * requests through one path. A presenter enters its window in the set before it asks the platform
 * for it, and holds an early request until an opener arrives.
 */
#include "Orvane/host/AppWindows.hpp"

#include <string>

namespace orvane {

std::string_view appWindowId(AppWindow window) {
    switch (window) {
    case AppWindow::main:
        return "main";
    case AppWindow::displaySettings:
        return "display-settings";
    }
    return "main";
}

void OpenAppWindows::insert(AppWindow window) {
    windows_.insert(window);
    syncActivationPolicy();
}

void OpenAppWindows::remove(AppWindow window) {
    // Only a window that really was in the set can end the application. A removal reported twice,
    // or before anything was opened, merely updates the policy.
    const bool wasOpen = windows_.erase(window) > 0;
    syncActivationPolicy();
    if (wasOpen && windows_.empty() && !inTray.get()) {
        shell_.terminate();
    }
}

void OpenAppWindows::syncActivationPolicy() {
    const auto wanted = windows_.empty() ? platform::ActivationPolicy::accessory
                                         : platform::ActivationPolicy::regular;
    if (shell_.activationPolicy() != wanted) {
        shell_.setActivationPolicy(wanted);
    }
}

WindowPresenter::WindowPresenter(AppWindow window, OpenAppWindows& openWindows,
                                 platform::ApplicationShell& shell, platform::Runtime& runtime)
    : window_(window)
    , openWindows_(openWindows)
    , shell_(shell)
    , runtime_(runtime) {}

void WindowPresenter::open() {
    if (!openWindow_) {
        openRequested_ = true;
        return;
    }
    openWindowNow(openWindow_);
}

void WindowPresenter::openWindowNow(const OpenWindowAction& action) {
    openWindows_.insert(window_);
    const std::string id(appWindowId(window_));
    if (action) {
        action(id);
    }
    // The posted task copies the id and refers to the shell directly, so the presenter may be gone
    // by then but the shell must not be.
    shell_.activate();
    // After the platform has made or ordered the window; a window that is not there is left.
    runtime_.post([&shell = shell_, id] { shell.bringWindowForward(id); });
}

void WindowPresenter::installOpener(OpenWindowAction action) {
    openWindow_ = std::move(action);
    // The flag is cleared before the window opens, so installing the opener again does not repeat
    // the request. An empty action leaves the request waiting.
    if (openRequested_ && openWindow_) {
        openRequested_ = false;
        openWindowNow(openWindow_);
    }
}

void installWindowOpeners(const OpenWindowAction& action, WindowPresenter& mainPresenter,
                          WindowPresenter& displaySettingsPresenter) {
    mainPresenter.installOpener(action);
    displaySettingsPresenter.installOpener(action);
}

} // namespace orvane
