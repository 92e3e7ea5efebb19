#include "Orvane/ui-main/MainWindowPresenter.hpp"

namespace orvane {

MainWindowPresenter::MainWindowPresenter(OpenAppWindows& openWindows,
                                         platform::ApplicationShell& shell,
                                         platform::Runtime& runtime)
    : window_(AppWindow::main, openWindows, shell, runtime) {}

void MainWindowPresenter::open(std::optional<MainWindowSection> section) {
    // Observed first, so that a window already open turns to the section at once.
    pendingSection.set(section);
    window_.open();
}

void MainWindowPresenter::openWindowNow(const OpenWindowAction& action) {
    window_.openWindowNow(action);
}

} // namespace orvane
