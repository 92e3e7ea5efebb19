// The status label, the error slot and the permission warnings over a host state model.

#include "Orvane/ui-main/HostControls.hpp"

#include "Orvane/ui-kit/BorderedButton.hpp"
#include "Orvane/ui-kit/TokenLabel.hpp"
#include "Orvane/ui-main/HostErrorSlot.hpp"
#include "Orvane/ui-main/HostStatusLabel.hpp"
#include "Orvane/ui-main/MenuBarContent.hpp"
#include "Platform/shell/RecordingApplicationShell.hpp"
#include "Platform/system/PlatformWords.hpp"
#include "tests/support/HostStateRig.hpp"
#include "tests/support/WidgetTestSupport.hpp"

#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using S = HostServingState;
using testing::ElementsAre;
using testsupport::renderWidget;
using testsupport::sameColor;

// Tests change the rig's host fields and flags, then call refresh so that the model and the
// widgets on it take them up. The language variables are cleared for the test, so that expected
// English texts do not depend on the machine.
class HostControlsTest : public testing::Test {
protected:
    void SetUp() override {
        // Qt widgets need an application object, so it is there before a test body builds one.
        testsupport::widgetApplication();
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            if (const char* value = std::getenv(name)) {
                // The value is copied into a string before unsetenv runs, since the pointer from
                // getenv may not outlive that call. Variables that were not set are not recorded.
                saved.emplace_back(name, value);
            }
            ::unsetenv(name);
        }
    }
    // A test may set LANGUAGE when it was absent before. Then saved has no entry for it, so it is
    // removed first and restored only if it had a value.
    void TearDown() override {
        ::unsetenv("LANGUAGE");
        for (const auto& [name, value] : saved) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

    std::vector<std::pair<std::string, std::string>> saved;
    testsupport::HostStateRig rig;
};

TEST_F(HostControlsTest, TheStatusWordAndDotTakeTheFirstMatchingRow) {
    const HostStatusSummary idle{HostStatusSummary::Idle{}};
    const HostStatusSummary listening{HostStatusSummary::Listening{}};
    const HostStatusSummary streaming{HostStatusSummary::Streaming{"Tab"}};
    const HostStatusSummary error{HostStatusSummary::Error{}};
    struct Case {
        S serving;
        HostStatusSummary summary;
        std::string word;
        ColorToken dot;
    };
    namespace P = BrandPalette;
    // Sleeping, recovering and failed states decide the word whatever the summary says, so a
    // paused host with an error still reads as paused. For idle and streaming hosts the summary
    // decides: an idle host with an error shows Error, and a streaming one with no tablet yet
    // shows that it is listening.
    const std::vector<Case> cases = {
        {S::pausedAsleep, error, "Paused (asleep)", P::textSecondary},
        {S::recovering, streaming, "Recovering…", P::accent},
        {S::failed, idle, "Recovery failed", P::danger},
        {S::idle, idle, "Idle", P::textSecondary},
        {S::streaming, listening, "Listening for a signal…", P::accent},
        {S::streaming, streaming, "Streaming", P::accent},
        {S::idle, error, "Error", P::danger},
    };
    for (const auto& c : cases) {
        const auto status = hostStatusWord(c.serving, c.summary);
        EXPECT_EQ(status.word, c.word);
        EXPECT_EQ(status.dot.dark, c.dot.dark) << c.word;
    }
}

TEST_F(HostControlsTest, TheLabelFollowsTheModelWithItsDotColour) {
    QWidget root;
    setAppearance(&root, Appearance::dark);
    auto* label = new HostStatusLabel(rig.model, BrandPalette::labelFont.font(), &root);
    // Renders the label and reads the pixel at the dot's centre, so the painted colour is checked
    // and not just the stored one. The label is resized first because its width follows the
    // current word.
    auto dot = [&] {
        label->adjustSize();
        root.resize(label->size());
        const QImage image = renderWidget(*label);
        const QPointF centre = label->dotRect().center();
        return QColor::fromRgba(image.pixel(centre.toPoint()));
    };
    EXPECT_EQ(label->word(), "Idle");
    EXPECT_EQ(label->accessibleName(), "Idle");
    EXPECT_EQ(label->dotRect().size(), QSizeF(9, 9));
    EXPECT_TRUE(sameColor(dot(), QColor(0x9F, 0xB0, 0xB4), 2));

    // An idle host with an error message: the summary is error.
    rig.failStart("The virtual display could not be created.");
    EXPECT_EQ(label->word(), "Error");
    EXPECT_EQ(label->accessibleName(), "Error");
    EXPECT_TRUE(sameColor(dot(), QColor(0xF2, 0x6D, 0x6D), 2));

    // Paused with the error still set: the serving state wins.
    rig.host.state = S::pausedAsleep;
    // The state was written straight into the host, so the label shows it only after the refresh.
    rig.refresh();
    EXPECT_EQ(label->word(), "Paused (asleep)");
    EXPECT_TRUE(sameColor(dot(), QColor(0x9F, 0xB0, 0xB4), 2));
    QWidget container;
    // This slot is built after the error occurred, so it has to read the message already in the
    // model and cannot wait for a change.
    HostErrorSlot slot(rig.model, &container);
    EXPECT_FALSE(slot.isHidden()) << "the error slot still shows the message";

    rig.host.state = S::recovering;
    rig.refresh();
    EXPECT_EQ(label->word(), "Recovering…");
    EXPECT_TRUE(sameColor(dot(), QColor(0x2B, 0xD4, 0xDB), 2));
}

TEST_F(HostControlsTest, TheErrorSlotShowsWhatIsThereAndTakesNoSpaceOtherwise) {
    QWidget root;
    setAppearance(&root, Appearance::dark);
    auto* layout = new QVBoxLayout(&root);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* above = new QWidget;
    above->setFixedSize(200, 20);
    layout->addWidget(above);
    auto* slot = new HostErrorSlot(rig.model);
    layout->addWidget(slot);
    root.show();
    EXPECT_TRUE(slot->isHidden());
    // A hidden widget takes neither height nor spacing in a Qt layout, so just the 20 pixels of
    // the widget above remain.
    EXPECT_EQ(layout->sizeHint().height(), 20) << "no error, no restart: no space";

    rig.failStart("The virtual display could not be created.");
    EXPECT_FALSE(slot->isHidden());
    EXPECT_FALSE(slot->messageLabel()->isHidden());
    EXPECT_TRUE(slot->restartButton()->isHidden());
    EXPECT_EQ(slot->messageLabel()->text(), "The virtual display could not be created.");
    EXPECT_TRUE(slot->messageLabel()->wordWrap());
    EXPECT_EQ(slot->messageLabel()->colour().dark, BrandPalette::danger.dark);
    EXPECT_EQ(slot->messageLabel()->font().pixelSize(), 12);

    // A long message wraps at a narrow width and is never cut vertically.
    root.resize(120, 400);
    // Applies the new width at once. Otherwise the layout would wait for the event loop and the
    // heights below would belong to the old size.
    root.layout()->activate();
    EXPECT_GE(slot->messageLabel()->height(),
              slot->messageLabel()->heightForWidth(slot->messageLabel()->width()));
    // More than 24 pixels at a font size of 12 means the text really wrapped at this width.
    EXPECT_GT(slot->messageLabel()->heightForWidth(120), 2 * 12);
}

TEST_F(HostControlsTest, TheRestartButtonSpeaksTheDesktopsLanguageAndRestartsUnlessAnUpdateOwnsIt) {
    rig.hangEncoders();
    // Hung encoders are what makes the model offer a restart. Without the offer the button checks
    // below would mean nothing, so the test stops here.
    ASSERT_TRUE(rig.model->offersAppRestart());
    struct Case {
        const char* language;
        const char* title;
    };
    // LANGUAGE may hold a list, and de_CH:en takes German from its first entry. A language without
    // a translation, such as pt_BR here, and an empty value both fall back to English.
    for (const auto& c : std::vector<Case>{{"de_CH:en", "Orvane neu starten"},
                                           {"pt_BR", "Restart Orvane"},
                                           {"nl_NL", "Orvane opnieuw starten"},
                                           {"", "Restart Orvane"}}) {
        ::setenv("LANGUAGE", c.language, 1);
        // A new slot is built after each change of LANGUAGE, so its title is made under that
        // language.
        HostErrorSlot slot(rig.model);
        EXPECT_FALSE(slot.restartButton()->isHidden());
        EXPECT_EQ(slot.restartButton()->text().toStdString(), c.title) << c.language;
    }
    ::unsetenv("LANGUAGE");

    HostErrorSlot slot(rig.model);
    slot.show();
    // An update holds the relaunch: no quit, the state is refreshed instead.
    rig.updateOwnsRestart = true;
    rig.refresh();
    EXPECT_FALSE(rig.model->offersAppRestart());
    EXPECT_TRUE(slot.restartButton()->isHidden());
    rig.updateOwnsRestart = false;
    rig.refresh();
    ASSERT_FALSE(slot.restartButton()->isHidden());
    // There is no refresh after this change, so the button is still visible when it is clicked.
    // The click has to ask again who owns the restart and cannot rely on what the last refresh
    // saw.
    rig.updateOwnsRestart = true;
    QTest::mouseClick(slot.restartButton(), Qt::LeftButton);
    EXPECT_EQ(rig.helperLaunches, 0);
    EXPECT_EQ(rig.quitsForRelaunch, 0);
    EXPECT_TRUE(slot.restartButton()->isHidden()) << "the refresh took the offer away";

    // Otherwise the helper starts and the application quits for it.
    rig.updateOwnsRestart = false;
    rig.refresh();
    QTest::mouseClick(slot.restartButton(), Qt::LeftButton);
    // One click gives one launch and one quit. The earlier click added to neither count.
    EXPECT_EQ(rig.helperLaunches, 1);
    EXPECT_EQ(rig.quitsForRelaunch, 1);
}

// Quitting without a running helper would leave nothing to start the application again, so the
// quit must depend on the helper's start.
TEST_F(HostControlsTest, AHelperThatCannotStartRefreshesInsteadOfQuitting) {
    rig.hangEncoders();
    rig.helperStarts = false;
    rig.model->restartApp();
    EXPECT_EQ(rig.quitsForRelaunch, 0);
}

TEST_F(HostControlsTest, WarningsInOrderWithTheirFixes) {
    platform::RecordingApplicationShell shell;
    struct Case {
        bool screen;
        bool input;
        S serving;
        std::vector<std::string> ids;
    };
    // Missing screen recording is reported even on an idle host, while missing accessibility is
    // reported only when the host streams: the idle and paused rows with just that one missing
    // give no warning. When both apply, screen recording comes first.
    const std::vector<Case> cases = {
        {false, false, S::idle, {"screenRecording"}},
        {false, false, S::streaming, {"screenRecording", "accessibility"}},
        {true, false, S::streaming, {"accessibility"}},
        {true, false, S::idle, {}},
        {true, false, S::pausedAsleep, {}},
        {true, true, S::streaming, {}},
    };
    for (const auto& c : cases) {
        rig.screenRecordingGranted = c.screen;
        rig.accessibilityGranted = c.input;
        rig.host.state = c.serving;
        rig.refresh();
        std::vector<std::string> ids;
        for (const auto& warning : permissionWarnings(*rig.model, shell)) {
            ids.push_back(warning.id);
        }
        EXPECT_EQ(ids, c.ids);
    }

    rig.screenRecordingGranted = false;
    rig.accessibilityGranted = false;
    rig.host.state = S::streaming;
    rig.refresh();
    const auto warnings = permissionWarnings(*rig.model, shell);
    // The entries are read by index below, so a wrong count has to stop the test.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].message,
              platform::platformText(platform::PlatformText::screenCaptureNeeded));
    EXPECT_EQ(warnings[0].actionTitle,
              platform::platformText(platform::PlatformText::openScreenCaptureSettings));
    EXPECT_EQ(warnings[1].message,
              "To control this screen by touch, allow Orvane under Accessibility.");
    EXPECT_EQ(warnings[1].actionTitle, "Open Accessibility Settings…");
    // A fix does two things: it asks for the permission and opens the matching settings page. The
    // list of opened addresses therefore also shows the order in which the fixes ran.
    warnings[0].fix();
    EXPECT_EQ(rig.screenRecordingRequests, 1);
    warnings[1].fix();
    EXPECT_EQ(rig.accessibilityRequests, 1);
    EXPECT_THAT(shell.openedUrls,
                ElementsAre("x-apple.systempreferences:com.apple.preference.security?"
                            "Privacy_ScreenCapture",
                            "x-apple.systempreferences:com.apple.preference.security?"
                            "Privacy_Accessibility"));

    // Once the once-a-second refresh reads the permission as granted, the warning is gone.
    rig.screenRecordingGranted = true;
    // tick takes the place of refresh here, so it has to read the permission again by itself.
    rig.model->tick();
    ASSERT_EQ(permissionWarnings(*rig.model, shell).size(), 1u);
    EXPECT_EQ(permissionWarnings(*rig.model, shell)[0].id, "accessibility");
}

TEST_F(HostControlsTest, APopoverButtonHeldWhileTheStateChangesStillClicks) {
    // While a tablet streams the state changes every poll, and each change redraws the popover.
    rig.host.state = S::streaming;
    rig.host.encoder = true;
    rig.refresh();
    platform::RecordingApplicationShell shell;
    OpenAppWindows openWindows(shell);
    MainWindowPresenter presenter(openWindows, shell, rig.runtime);
    const TrustedDeviceStore store(std::vector<TrustedDevice>{});
    MenuBarContent popover(rig.model, presenter, store, DisplaySettingsEntry{}, shell);
    popover.show();
    QCoreApplication::processEvents();
    // A QPointer turns null when its object is deleted, so a button that was rebuilt during the
    // redraw is noticed and not used as a dangling pointer.
    const QPointer<QAbstractButton> power = popover.powerButton();
    ASSERT_NE(power, nullptr);

    // Press and release are sent separately so that the state change falls between them. Qt counts
    // a click only if the same button receives both.
    QTest::mousePress(power, Qt::LeftButton, {}, power->rect().center());
    rig.accessibilityGranted = false;
    rig.refresh();
    // Runs the event loop for a while, so queued redraws and deferred deletions happen before the
    // pointer is checked.
    QTest::qWait(120);
    ASSERT_NE(power, nullptr);
    QTest::mouseRelease(power, Qt::LeftButton, {}, power->rect().center());
    // The click's work is queued on the virtual runtime, so it has to run before the host's state
    // is read.
    rig.runtime.runUntilIdle();
    EXPECT_EQ(rig.host.state, S::idle);

    // The control is kept, not rebuilt, and shows the stopped host.
    QTest::qWait(120);
    // The same address before and after the stop shows that the button was updated in place. Its
    // text is checked as well as the popover's state, since the state alone would not prove that
    // the widget followed.
    EXPECT_EQ(popover.powerButton(), power.data());
    EXPECT_EQ(popover.state().powerTitle, "Start");
    EXPECT_EQ(power->text(), QStringLiteral("Start"));
}

} // namespace
} // namespace orvane
