// Where the tray's popover opens for a panel on each edge of the screen, and how it stays on the
// screen when its content grows while it is shown.

#include "Orvane/app/PopoverPlacement.hpp"

#include "tests/support/WidgetTestSupport.hpp"

#include <QApplication>
#include <QWidget>
#include <gtest/gtest.h>

namespace orvane {
namespace {

const QSize popover(320, 400);
const QPoint farAway(-1000, -1000);

TEST(PopoverPlacement, OpensAwayFromThePanelOnEachEdgeAndStaysInTheFreeArea) {
    struct Case {
        const char* panel;
        QRect available; // the screen (1920 × 1080) less the panel
        QRect item;      // the tray item, or an empty rectangle for a tray without geometry
        QPoint pointer;
        QPoint expected;
    };
    const Case cases[] = {
        // Under the item, pushed left from the screen's edge.
        {"top", {0, 28, 1920, 1052}, {1800, 4, 20, 20}, farAway, {1600, 28}},
        // Above the item, clear of the panel.
        {"bottom", {0, 0, 1920, 1052}, {1800, 1056, 20, 20}, farAway, {1600, 652}},
        // Beside the item, kept off the panel and above the screen's bottom.
        {"left", {48, 0, 1872, 1080}, {12, 900, 24, 24}, farAway, {48, 680}},
        {"right", {0, 0, 1872, 1080}, {1884, 100, 24, 24}, farAway, {1552, 0}},
        // A panel that reserves no room: the item's nearest edge is the panel's.
        {"hiding bottom", {0, 0, 1920, 1080}, {960, 1060, 20, 20}, farAway, {809, 656}},
        {"hiding left", {0, 0, 1920, 1080}, {2, 500, 20, 20}, farAway, {26, 309}},
        // No geometry from the tray: around the pointer, which is on the item.
        {"bottom, pointer", {0, 0, 1920, 1052}, {}, {1900, 1070}, {1600, 652}},
        {"top, pointer", {0, 28, 1920, 1052}, {}, {100, 10}, {0, 28}},
    };
    for (const Case& c : cases) {
        const QPoint at = popoverPosition(popover, c.item, c.pointer, c.available);
        EXPECT_EQ(at, c.expected) << c.panel;
        const QRect placed(at, popover);
        EXPECT_TRUE(c.available.contains(placed)) << c.panel;
        EXPECT_FALSE(placed.intersects(c.item)) << c.panel;
    }
}

TEST(PopoverPlacement, ContentThatGrowsWhileShownGrowsAwayFromThePanel) {
    testsupport::widgetApplication();
    QWidget window;
    window.setFixedSize(320, 200);
    PopoverPlacer placer(window);
    const QRect available(0, 0, 1920, 1052);
    const QRect item(1800, 1056, 20, 20);
    placer.place(item, farAway, available);
    window.show();
    QApplication::processEvents();
    EXPECT_EQ(window.pos(), QPoint(1600, 1056 - 4 - 200));

    window.setFixedSize(320, 500);
    QApplication::processEvents();
    EXPECT_EQ(window.pos(), QPoint(1600, 1056 - 4 - 500));

    // Taller than the free area: it stays on the screen, from its top.
    window.setFixedSize(320, 1200);
    QApplication::processEvents();
    EXPECT_EQ(window.pos(), QPoint(1600, 0));
}

TEST(PopoverPlacement, ContentThatGrowsAndStillFitsStaysWhereItIs) {
    testsupport::widgetApplication();
    QWidget window;
    window.setFixedSize(320, 200);
    PopoverPlacer placer(window);
    placer.place(QRect(1800, 4, 20, 20), farAway, QRect(0, 28, 1920, 1052));
    window.show();
    QApplication::processEvents();
    EXPECT_EQ(window.pos(), QPoint(1600, 28));
    // Under a top panel it grows downwards; its controls do not move under the pointer.
    window.setFixedSize(320, 520);
    QApplication::processEvents();
    EXPECT_EQ(window.pos(), QPoint(1600, 28));
}

} // namespace
} // namespace orvane
