/*
 * Tests how the set of open windows decides the application's activation policy and its end, and
 * how presenters open windows. The first window in makes the policy regular; when the last one
 * leaves, the policy goes back to accessory with a tray, and without one the application quits. A
 * presenter adds its window to the set, calls the opener it was handed and brings the window
 * forward on the next turn of the runtime. Until installWindowOpeners() hands over the opener, a
 * presenter just remembers that it was asked.
 */
#include "Orvane/host/AppWindows.hpp"

#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/shell/RecordingApplicationShell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using platform::ActivationPolicy;
using testing::ElementsAre;

class AppWindowsTest : public testing::Test {
protected:
    // Records the call and does not touch the set, so an entry in windows after open() comes from
    // the presenter.
    OpenWindowAction opener() {
        return [this](std::string_view id) {
            opened.emplace_back(id);
            // The policy is regular before the window is asked for.
            policyAtOpen.push_back(shell.policy);
        };
    }

    platform::VirtualRuntime runtime;
    platform::RecordingApplicationShell shell;
    OpenAppWindows windows{shell};
    WindowPresenter mainPresenter{AppWindow::main, windows, shell, runtime};
    WindowPresenter settingsPresenter{AppWindow::displaySettings, windows, shell, runtime};
    std::vector<std::string> opened;
    std::vector<ActivationPolicy> policyAtOpen;
};

TEST_F(AppWindowsTest, PolicyFollowsTheOpenWindowsAndIsSetOnlyWhenItDiffers) {
    EXPECT_EQ(appWindowId(AppWindow::main), "main");
    EXPECT_EQ(appWindowId(AppWindow::displaySettings), "display-settings");

    windows.syncActivationPolicy();
    EXPECT_TRUE(shell.policyChanges.empty()) << "accessory already";
    windows.insert(AppWindow::main);
    windows.insert(AppWindow::displaySettings);
    // The windows form a set: the second insert adds nothing, and one remove is enough to take the
    // main window out.
    windows.insert(AppWindow::main);
    windows.remove(AppWindow::main);
    EXPECT_EQ(shell.policy, ActivationPolicy::regular);
    windows.remove(AppWindow::displaySettings);
    EXPECT_EQ(shell.policy, ActivationPolicy::accessory);
    // Six calls, but the policy is set just at the first window in and the last one out.
    EXPECT_THAT(shell.policyChanges,
                ElementsAre(ActivationPolicy::regular, ActivationPolicy::accessory));
    EXPECT_EQ(shell.terminations, 0) << "the application stays in the menu bar";
}

TEST_F(AppWindowsTest, WithoutATrayClosingTheLastWindowQuits) {
    windows.inTray.set(false);
    windows.insert(AppWindow::main);
    windows.insert(AppWindow::displaySettings);
    windows.remove(AppWindow::main);
    EXPECT_EQ(shell.terminations, 0) << "a window is still open";
    windows.remove(AppWindow::displaySettings);
    EXPECT_EQ(shell.terminations, 1);
    // A window that was not open going away again (the hide that follows a close) asks nothing
    // more.
    windows.remove(AppWindow::displaySettings);
    EXPECT_EQ(shell.terminations, 1);

    // Once a tray shows the application, its windows close as usual.
    windows.inTray.set(true);
    windows.insert(AppWindow::main);
    windows.remove(AppWindow::main);
    EXPECT_EQ(shell.terminations, 1);
}

TEST_F(AppWindowsTest, RequestsBeforeTheHandOverOpenTheWindowOnce) {
    mainPresenter.open();
    mainPresenter.open();
    EXPECT_TRUE(mainPresenter.openRequested());
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(windows.windows().empty());

    shell.existingWindows = {"main"};
    installWindowOpeners(opener(), mainPresenter, settingsPresenter);
    EXPECT_THAT(opened, ElementsAre("main"));
    EXPECT_THAT(policyAtOpen, ElementsAre(ActivationPolicy::regular));
    EXPECT_FALSE(mainPresenter.openRequested());
    EXPECT_EQ(shell.activations, 1);
    EXPECT_TRUE(shell.forwardRequests.empty()) << "brought forward on the next turn";
    // The window is brought forward by work queued on the runtime, which runs here.
    runtime.runUntilIdle();
    EXPECT_THAT(shell.forwardRequests, ElementsAre("main"));

    // A second appearance of the menu-bar item opens nothing more.
    installWindowOpeners(opener(), mainPresenter, settingsPresenter);
    // The request was cleared when it was served, so nothing was waiting for the second hand-over.
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(AppWindowsTest, OpeningAnOpenWindowBringsItForwardAndKeepsTheSet) {
    installWindowOpeners(opener(), mainPresenter, settingsPresenter);
    mainPresenter.open();
    settingsPresenter.open();
    mainPresenter.open();
    runtime.runUntilIdle();
    // The opener is called each time, even for a window already open, while the set stays at two
    // and the policy changes once.
    EXPECT_THAT(opened, ElementsAre("main", "display-settings", "main"));
    EXPECT_THAT(shell.forwardRequests, ElementsAre("main", "display-settings", "main"));
    EXPECT_EQ(windows.windows().size(), 2u);
    EXPECT_THAT(shell.policyChanges, ElementsAre(ActivationPolicy::regular));

    // The window went away before it could be brought forward: nothing happens.
    windows.remove(AppWindow::main);
    windows.remove(AppWindow::displaySettings);
    EXPECT_EQ(shell.policy, ActivationPolicy::accessory);
}

} // namespace
} // namespace orvane
