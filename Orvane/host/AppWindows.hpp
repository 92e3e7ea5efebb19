#pragma once

// The application's two windows and the activation policy that follows them: while at least one
// is open the application is a regular application; with none it lives in the menu bar only and
// keeps running. Also the rule by which code that is not a view opens a window: the menu-bar
// item hands the platform's window-opening action to the presenters, and a request made before
// that is carried out, once, when it does. On a desktop without a tray the windows are the only
// way in: closing the last one quits. Main thread only.

#include "Platform/runtime/Observed.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/shell/ApplicationShell.hpp"

#include <functional>
#include <set>
#include <string_view>

namespace orvane {

enum class AppWindow { main, displaySettings };

// "main" and "display-settings".
std::string_view appWindowId(AppWindow window);

// The windows that are open or being opened; empty at launch.
class OpenAppWindows {
public:
    explicit OpenAppWindows(platform::ApplicationShell& shell)
        : shell_(shell) {}

    const std::set<AppWindow>& windows() const { return windows_; }
    bool contains(AppWindow window) const { return windows_.contains(window); }

    // A window's content appeared or disappeared; each is followed by the policy update. When
    // the last window goes while no tray shows the application, the application quits: as
    // programs without a tray do, since nothing would be left to reach it by.
    void insert(AppWindow window);
    void remove(AppWindow window);

    // Whether the desktop's tray shows the application's item; until the tray item says
    // otherwise it is taken to.
    platform::Observed<bool> inTray{true};

    // Regular while the set is not empty, accessory when it is; set only when it differs.
    void syncActivationPolicy();

private:
    platform::ApplicationShell& shell_;
    std::set<AppWindow> windows_;
};

// The platform's window-opening action: opens the scene of a window id.
using OpenWindowAction = std::function<void(std::string_view id)>;

// The open path that both window presenters share.
class WindowPresenter {
public:
    WindowPresenter(AppWindow window, OpenAppWindows& openWindows,
                    platform::ApplicationShell& shell, platform::Runtime& runtime);

    AppWindow window() const { return window_; }

    // With a stored action opens the window now; otherwise remembers the request.
    void open();
    // Opens the window with `action`: the set first (so the application is regular before the
    // window is asked for), then the action, activation, and on the next turn of the main
    // queue the window is brought forward.
    void openWindowNow(const OpenWindowAction& action);
    // The menu-bar item's hand-over: stores the action and carries out a waiting request.
    void installOpener(OpenWindowAction action);

    bool openRequested() const { return openRequested_; }
    bool hasOpener() const { return static_cast<bool>(openWindow_); }

private:
    AppWindow window_;
    OpenAppWindows& openWindows_;
    platform::ApplicationShell& shell_;
    platform::Runtime& runtime_;
    OpenWindowAction openWindow_;
    bool openRequested_ = false;
};

// Runs each time the menu-bar item appears: the main window's presenter first.
void installWindowOpeners(const OpenWindowAction& action, WindowPresenter& mainPresenter,
                          WindowPresenter& displaySettingsPresenter);

} // namespace orvane
