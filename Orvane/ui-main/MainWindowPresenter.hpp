#pragma once

// The one object through which the main window is opened: at launch, on a reopen, from the
// popover's rows and its add-first-tablet module. It remembers the section the window should
// open at, and opens through the shared window path of the host (the open-window set, the
// activation policy, the platform's window-opening action handed over by the menu-bar item, with
// requests before that hand-over carried out once). Main thread only.

#include "Orvane/host/AppWindows.hpp"
#include "Platform/runtime/Observed.hpp"

#include <optional>

namespace orvane {

enum class MainWindowSection {
    tabletApp, // where the user gets the tablet app and adds a tablet
};

class MainWindowPresenter {
public:
    MainWindowPresenter(OpenAppWindows& openWindows, platform::ApplicationShell& shell,
                        platform::Runtime& runtime);

    // The window shows its first-run variant; set at launch only, never cleared in a run.
    platform::Observed<bool> showsFirstRun{false};
    // The section the window was asked to open at; the window consumes it and sets it back to
    // none.
    platform::Observed<std::optional<MainWindowSection>> pendingSection;

    // Asks for the main window at `section`. Before the hand-over the request is kept, and any
    // number of requests open the window once, at the last one's section.
    void open(std::optional<MainWindowSection> section = std::nullopt);
    // Opens now with `action`.
    void openWindowNow(const OpenWindowAction& action);

    bool openRequested() const { return window_.openRequested(); }
    // The presenter the menu-bar item's hand-over serves (installWindowOpeners).
    WindowPresenter& windowPresenter() { return window_; }

private:
    WindowPresenter window_;
};

} // namespace orvane
