#include "Orvane/ui-main/MainWindowPresenter.hpp"

#include "Orvane/host/HostFirstRunStore.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/shell/RecordingApplicationShell.hpp"
#include "Platform/system/MemoryUserDefaults.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using platform::ActivationPolicy;
using testing::ElementsAre;

class MainWindowPresenterTest : public testing::Test {
protected:
    OpenWindowAction opener() {
        // The id arrives as a view, so it is copied into a string that can outlive the call.
        return [this](std::string_view id) { opened.emplace_back(id); };
    }

    // The shell outlives the runtime, whose end runs the jobs still posted.
    platform::RecordingApplicationShell shell;
    platform::VirtualRuntime runtime;
    // Declared ahead of both presenters, which are constructed from it; members are built in
    // declaration order.
    OpenAppWindows windows{shell};
    MainWindowPresenter presenter{windows, shell, runtime};
    WindowPresenter settingsPresenter{AppWindow::displaySettings, windows, shell, runtime};
    std::vector<std::string> opened;
};

TEST_F(MainWindowPresenterTest, RequestsBeforeTheHandOverOpenOnceAtTheLastSection) {
    int sectionChanges = 0;
    presenter.pendingSection.observe([&] { ++sectionChanges; });
    presenter.open();
    presenter.open(MainWindowSection::tabletApp);
    presenter.open(MainWindowSection::tabletApp);
    EXPECT_TRUE(presenter.openRequested());
    EXPECT_TRUE(opened.empty());
    // The open without a section leaves the value at nullopt, the first tabletApp changes it, the
    // second finds it equal: one notification from three calls.
    EXPECT_EQ(sectionChanges, 1) << "the same section again notifies nobody";

    shell.existingWindows = {"main"};
    installWindowOpeners(opener(), presenter.windowPresenter(), settingsPresenter);
    // Three requests collapse into one open, and the settings presenter, never asked, adds no id
    // of its own.
    EXPECT_THAT(opened, ElementsAre("main"));
    EXPECT_FALSE(presenter.openRequested());
    EXPECT_EQ(presenter.pendingSection.get(), MainWindowSection::tabletApp);
    EXPECT_EQ(shell.policy, ActivationPolicy::regular);
    EXPECT_EQ(shell.activations, 1);
    // The window is brought forward one turn of the main queue later.
    EXPECT_TRUE(shell.forwardRequests.empty());
    runtime.runUntilIdle();
    EXPECT_THAT(shell.forwardRequests, ElementsAre("main"));

    // A second hand-over (the menu-bar item appearing again) opens nothing more.
    installWindowOpeners(opener(), presenter.windowPresenter(), settingsPresenter);
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(MainWindowPresenterTest, AfterTheHandOverEveryOpenOpensAndAnUnhandledSectionIsDropped) {
    installWindowOpeners(opener(), presenter.windowPresenter(), settingsPresenter);
    presenter.open(MainWindowSection::tabletApp);
    // An open without a section resets pendingSection, so the tabletApp that no view took up does
    // not linger.
    presenter.open();
    EXPECT_THAT(opened, ElementsAre("main", "main"));
    EXPECT_EQ(presenter.pendingSection.get(), std::nullopt);
    // The window not being there when it is brought forward is no error.
    runtime.runUntilIdle();
    EXPECT_THAT(shell.forwardRequests, ElementsAre("main", "main"));
}

TEST_F(MainWindowPresenterTest, ThePolicyFollowsBothWindowsAndIsSetOnlyOnAChange) {
    installWindowOpeners(opener(), presenter.windowPresenter(), settingsPresenter);
    settingsPresenter.open();
    presenter.open();
    EXPECT_TRUE(windows.contains(AppWindow::main));
    EXPECT_TRUE(windows.contains(AppWindow::displaySettings));
    windows.remove(AppWindow::displaySettings);
    EXPECT_EQ(shell.policy, ActivationPolicy::regular);
    windows.remove(AppWindow::main);
    EXPECT_EQ(shell.policy, ActivationPolicy::accessory);
    // Two opens and two removals give two entries: the second open and the first removal leave a
    // window open, so the policy stays regular.
    EXPECT_THAT(shell.policyChanges,
                ElementsAre(ActivationPolicy::regular, ActivationPolicy::accessory));
}

TEST(HostFirstRunStore, FlagsAndTheMigrationOfHostsWithPairedTablets) {
    struct Case {
        bool welcomeShown;
        bool hasPairedTablets;
        bool tabletEverConnected;
        bool guide;
    };
    // The guide shows only in the first row, with neither flag set. Row two migrates: paired
    // tablets without a shown welcome set tabletEverConnected. Row three has the welcome already
    // shown, so nothing is migrated.
    const std::vector<Case> cases = {
        {false, false, false, true},
        {false, true, true, false},
        {true, true, false, false},
        {true, false, false, false},
    };
    for (const auto& c : cases) {
        platform::MemoryUserDefaults defaults;
        if (c.welcomeShown) {
            defaults.setBool("welcomeShown.v1", true);
        }
        // The constructor does the migration, so welcomeShown has to be stored before this line.
        HostFirstRunStore store(defaults, c.hasPairedTablets);
        EXPECT_EQ(defaults.boolean("tabletEverConnected.v1"), c.tabletEverConnected);
        EXPECT_EQ(store.showsFirstRunGuide(), c.guide);
        EXPECT_EQ(defaults.contains("tabletEverConnected.v1"), c.tabletEverConnected)
            << "false is never written";
    }

    platform::MemoryUserDefaults defaults;
    HostFirstRunStore store(defaults, false);
    EXPECT_TRUE(defaults.keys().empty());
    store.setWelcomeShown();
    EXPECT_TRUE(store.welcomeShown());
    EXPECT_FALSE(store.showsFirstRunGuide());
    // Another writer of the same defaults is seen at once: nothing is cached.
    defaults.setBool("tabletEverConnected.v1", true);
    EXPECT_TRUE(store.tabletEverConnected());
}

} // namespace
} // namespace orvane
