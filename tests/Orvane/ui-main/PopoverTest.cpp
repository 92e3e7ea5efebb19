// The tray's popover as a user meets it: it keeps focus, hover and tooltips while the host state
// changes under it, does nothing while off screen, shows the keyboard focus, draws its power
// control with the glow and the pressed look, and says so where display settings do not open.

#include "Orvane/shared/ReferenceDate.hpp"
#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-main/MenuBarContent.hpp"
#include "Orvane/ui-main/PopoverRowButton.hpp"
#include "Platform/shell/RecordingApplicationShell.hpp"
#include "tests/support/HostStateRig.hpp"
#include "tests/support/WidgetTestSupport.hpp"

#include <QEnterEvent>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>

namespace orvane {
namespace {

using S = HostServingState;
using testsupport::renderWidget;

class PopoverTest : public testing::Test {
protected:
    void SetUp() override {
        testsupport::widgetApplication();
        rig.host.state = S::streaming;
        rig.host.encoder = true;
        rig.refresh();
    }

    std::unique_ptr<MenuBarContent> popover(DisplaySettingsEntry displaySettings = {}) {
        return std::make_unique<MenuBarContent>(rig.model, presenter, store,
                                                std::move(displaySettings), shell);
    }

    // The power control's disc, in the popover's coordinates.
    static QRect powerDisc(MenuBarContent& popover) {
        for (QWidget* child : popover.powerButton()->findChildren<QWidget*>()) {
            if (child->size() == QSize(44, 44)) {
                return QRect(child->mapTo(&popover, QPoint(0, 0)), child->size());
            }
        }
        return {};
    }

    testsupport::HostStateRig rig;
    platform::RecordingApplicationShell shell;
    OpenAppWindows openWindows{shell};
    MainWindowPresenter presenter{openWindows, shell, rig.runtime};
    const TrustedDeviceStore store{
        std::vector<TrustedDevice>{{"tab", "Studio Tab", referenceDate(100), std::nullopt}}};
};

TEST_F(PopoverTest, KeepsFocusHoverAndTooltipsWhileTheHostStateChanges) {
    auto shown = popover();
    shown->show();
    shown->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(shown.get()));
    auto* row = static_cast<PopoverRowButton*>(shown->rowButton(QStringLiteral("Open Orvane…")));
    ASSERT_NE(row, nullptr);
    // Tab from the power control to the row: the row's pixels change (the focus ring).
    const QRect rowArea(row->mapTo(shown.get(), QPoint(0, 0)), row->size());
    const QImage beforeTab = renderWidget(*shown).copy(rowArea);
    for (int i = 0; i < 10 && !row->hasFocus(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ASSERT_TRUE(row->hasFocus());
    EXPECT_NE(renderWidget(*shown).copy(rowArea), beforeTab);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(row, &enter);
    QTest::qWait(200);
    ASSERT_TRUE(row->isHovering());
    QLabel* title = nullptr;
    for (auto* label : shown->findChildren<QLabel*>()) {
        if (label->toolTip() == QStringLiteral("Studio Tab")) {
            title = label;
        }
    }
    ASSERT_NE(title, nullptr);
    const QPointer<QLabel> tooltipHolder(title);
    const QPointer<QAbstractButton> power(shown->powerButton());

    // The encoder stops while the host still streams: the pill and the caption change.
    for (int i = 0; i < 3; ++i) {
        rig.host.encoder = !rig.host.encoder;
        rig.refresh();
        QTest::qWait(10);
    }
    EXPECT_EQ(text(shown->state().pill.word), "Idle");
    EXPECT_EQ(shown->state().caption, "Idle");
    EXPECT_EQ(shown->rowButton(QStringLiteral("Open Orvane…")), row);
    EXPECT_TRUE(row->hasFocus());
    EXPECT_TRUE(row->isHovering());
    EXPECT_DOUBLE_EQ(row->highlightOpacity(), 0.12);
    EXPECT_EQ(tooltipHolder.data(), title);
    EXPECT_EQ(shown->powerButton(), power.data());
    EXPECT_EQ(power->accessibleDescription(), QStringLiteral("Idle"));
}

TEST_F(PopoverTest, OffScreenItChangesNothingUntilItComesBack) {
    auto hidden = popover();
    ASSERT_EQ(text(hidden->state().pill.word), "Listening");
    rig.host.encoder = false;
    rig.refresh();
    QApplication::processEvents();
    EXPECT_EQ(text(hidden->state().pill.word), "Listening");

    // Brought up to date before it is placed, so it is placed at the size it shows with.
    hidden->prepareToShow();
    EXPECT_EQ(text(hidden->state().pill.word), "Idle");
    const QSize placed = hidden->size();
    hidden->show();
    QApplication::processEvents();
    EXPECT_EQ(hidden->size(), placed);
}

TEST_F(PopoverTest, ThePowerDiscGlowsWhileItCanBePressedAndDimsWhollyWhilePressed) {
    auto enabled = popover();
    enabled->show();
    QApplication::processEvents();
    const QRect disc = powerDisc(*enabled);
    ASSERT_FALSE(disc.isEmpty());
    // A point beside the disc, inside the card: the glow's accent, or none.
    const QPoint beside(disc.left() - 3, disc.center().y());
    const QColor lit = renderWidget(*enabled).pixelColor(beside);

    rig.screenRecordingGranted = false; // Start can no longer be pressed
    rig.host.state = S::idle;
    rig.host.encoder = false;
    rig.refresh();
    QTest::qWait(10);
    ASSERT_FALSE(enabled->powerButton()->isEnabled());
    const QColor unlit = renderWidget(*enabled).pixelColor(beside);
    EXPECT_GT(lit.green() - unlit.green(), 8)
        << lit.name().toStdString() << " " << unlit.name().toStdString();

    // Pressed, the disc itself is drawn at 0.8 over the card, not only the card behind it.
    rig.screenRecordingGranted = true;
    rig.refresh();
    QTest::qWait(10);
    ASSERT_TRUE(enabled->powerButton()->isEnabled());
    const QPoint onDisc(disc.left() + 4, disc.center().y());
    const QColor up = renderWidget(*enabled).pixelColor(onDisc);
    QTest::mousePress(enabled->powerButton(), Qt::LeftButton, {},
                      enabled->powerButton()->rect().center());
    const QColor down = renderWidget(*enabled).pixelColor(onDisc);
    QTest::mouseRelease(enabled->powerButton(), Qt::LeftButton, {}, QPoint(-50, -50));
    EXPECT_TRUE(testsupport::sameColor(up, BrandPalette::accent.resolve(Appearance::dark), 6))
        << up.name().toStdString();
    EXPECT_FALSE(testsupport::sameColor(down, up, 6)) << down.name().toStdString();
}

// Display settings open the host's own window where it has one, else the desktop's; where this
// desktop has none to open, a line under the rows says so, until a press opens them or the
// popover goes away.
TEST_F(PopoverTest, DisplaySettingsSaySoUnderTheRowsWhereNothingOpens) {
    int ownWindowOpens = 0;
    DisplaySettingsEntry entry;
    entry.showOwnWindow = [&ownWindowOpens] { ++ownWindowOpens; };
    entry.openURL = [this](std::string_view url) { return shell.openUrl(std::string(url)); };
    for (const bool ownWindow : {true, false}) {
        SCOPED_TRACE(ownWindow ? "own window" : "the desktop's");
        entry.opensOwnWindow = ownWindow;
        shell.urlsOpen = false;
        shell.openedUrls.clear();
        auto shown = popover(entry);
        shown->show();
        QApplication::processEvents();
        QAbstractButton* row = shown->rowButton(QStringLiteral("Display Settings…"));
        ASSERT_NE(row, nullptr);
        QTest::mouseClick(row, Qt::LeftButton);
        QApplication::processEvents();
        if (ownWindow) {
            EXPECT_EQ(ownWindowOpens, 1);
            EXPECT_TRUE(shell.openedUrls.empty());
            EXPECT_FALSE(shown->noDisplaySettingsLine()->isVisible());
            continue;
        }
        EXPECT_EQ(shell.openedUrls,
                  std::vector<std::string>{
                      "x-apple.systempreferences:com.apple.Displays-Settings.extension"});
        QLabel* line = shown->noDisplaySettingsLine();
        ASSERT_TRUE(line->isVisible());
        EXPECT_EQ(line->text(), "No display settings program found on this desktop.");
        // Under the rows, above Quit, within the popover's width.
        QAbstractButton* quit = shown->rowButton(QStringLiteral("Quit Orvane"));
        ASSERT_NE(quit, nullptr);
        const QRect lineArea(line->mapTo(shown.get(), QPoint(0, 0)), line->size());
        EXPECT_GT(lineArea.top(), row->mapTo(shown.get(), QPoint(0, row->height())).y());
        EXPECT_LT(lineArea.bottom(), quit->mapTo(shown.get(), QPoint(0, 0)).y());
        EXPECT_LE(lineArea.right(), MenuBarContent::width);

        shell.urlsOpen = true;
        QTest::mouseClick(row, Qt::LeftButton);
        EXPECT_FALSE(line->isVisible());
        shell.urlsOpen = false;
        QTest::mouseClick(row, Qt::LeftButton);
        EXPECT_TRUE(line->isVisible());
        shown->hide();
        shown->show();
        QApplication::processEvents();
        EXPECT_FALSE(line->isVisible());
        EXPECT_EQ(shell.openedUrls.size(), 3u);
    }
}

} // namespace
} // namespace orvane
