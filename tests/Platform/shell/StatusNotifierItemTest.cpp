// The tray item against a stand-in tray on a private bus: a watcher that comes after the item,
// goes, and comes again; the image and the activation as the tray reads and calls them.

#include "Platform/shell/StatusNotifierItem.hpp"

#include "tests/support/PrivateBus.hpp"
#include "tests/support/QtTestSupport.hpp"
#include "tests/support/WidgetTestSupport.hpp"

#include <QDBusMessage>
#include <QDBusVariant>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vector>

namespace orvane::platform {
namespace {

using testing::ElementsAre;
using testsupport::runUntil;

// Qt keeps bus connections by name. Connecting again under a name in use returns the old
// connection, so TearDown releases it for the next test, which has a bus of its own.
const QString connectionName = QStringLiteral("tray-item-test");

QVariant unwrapped(QVariant value) {
    // A D-Bus variant may hold another variant, so the wrappers are removed until a plain value is
    // left.
    while (value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

// An image with `opaque` opaque pixels in its first row.
QImage imageWith(int side, int opaque) {
    QImage image(side, side, QImage::Format_ARGB32);
    // A new QImage has undefined content and must be cleared first. The number of opaque pixels,
    // at most `side`, then identifies the image: imageWith(16, 5) is reported by the tray as
    // "16x16:5".
    image.fill(Qt::transparent);
    for (int x = 0; x < opaque; ++x) {
        image.setPixelColor(x, 0, Qt::white);
    }
    return image;
}

class StatusNotifierItemTest : public testing::Test {
protected:
    void SetUp() override {
        testsupport::widgetApplication();
        // A machine without the daemon skips these tests, while a failure after it has started
        // counts as an error.
        if (!bus.isRunning()) {
            GTEST_SKIP() << "dbus-daemon could not be started (install the package dbus-daemon)";
        }
        ASSERT_TRUE(bus.startFakeServices());
        connection =
            QDBusConnection::connectToBus(QString::fromStdString(bus.address()), connectionName);
        ASSERT_TRUE(connection.isConnected());
    }
    void TearDown() override { QDBusConnection::disconnectFromBus(connectionName); }

    // The stand-in's control, called with the event loop running: the stand-in calls the item
    // back while it answers.
    QVariant control(const QString& method, const QVariantList& arguments = {}) {
        auto call = QDBusMessage::createMethodCall(QStringLiteral("org.orvane.TestServices"),
                                                   QStringLiteral("/org/orvane/Test"),
                                                   QStringLiteral("org.orvane.Test"), method);
        call.setArguments(arguments);
        const QDBusMessage reply = connection.call(call, QDBus::BlockWithGui, 10'000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // A reply without arguments, like a failed call, gives an invalid QVariant, so methods
        // with no result can be called the same way.
        return reply.arguments().isEmpty() ? QVariant() : unwrapped(reply.arguments().front());
    }

    // Declared before the connection and therefore destroyed after it.
    testsupport::PrivateBus bus;
    // QDBusConnection has no default constructor. This unconnected one holds the place until SetUp
    // assigns the real one.
    QDBusConnection connection{QStringLiteral("none")};
};

TEST_F(StatusNotifierItemTest, ATrayThatComesLateShowsTheItemAndOneThatComesAgainToo) {
    StatusNotifierItem item(connection, QStringLiteral("Orvane"));
    std::vector<bool> changes;
    // The callbacks are set before show(), so that the first change cannot be missed.
    item.onTrayChanged = [&](bool inTray) { changes.push_back(inTray); };
    std::vector<QPoint> activations;
    item.onActivate = [&](QPoint at) { activations.push_back(at); };
    item.setIcon(QStringLiteral("orvane-symbolic"), QStringLiteral("/opt/orvane/icons"),
                 {imageWith(16, 5)});
    item.show();
    EXPECT_FALSE(item.inTray()) << "no tray runs yet";

    // The panel starts after the application.
    ASSERT_TRUE(control(QStringLiteral("StartTray")).toBool());
    // The item learns of the new tray through the bus, so the event loop must run before its state
    // can change.
    ASSERT_TRUE(runUntil([&] { return item.inTray(); }));
    EXPECT_EQ(control(QStringLiteral("TrayItems")).toStringList(),
              QStringList{item.serviceName() + QStringLiteral(" /StatusNotifierItem")});
    EXPECT_EQ(control(QStringLiteral("TrayIconSizes")).toStringList(),
              QStringList{QStringLiteral("16x16:5")});
    EXPECT_EQ(control(QStringLiteral("TrayItemProperty"), {QStringLiteral("IconName")}).toString(),
              QStringLiteral("orvane-symbolic"));
    EXPECT_EQ(
        control(QStringLiteral("TrayItemProperty"), {QStringLiteral("IconThemePath")}).toString(),
        QStringLiteral("/opt/orvane/icons"));
    EXPECT_EQ(control(QStringLiteral("TrayItemProperty"), {QStringLiteral("Id")}).toString(),
              QStringLiteral("Orvane"));

    control(QStringLiteral("ActivateTray"), {10, 20});
    // The activation arrives as a call from the tray, and the event loop is given time to deliver
    // it before the position is compared.
    ASSERT_TRUE(runUntil([&] { return !activations.empty(); }));
    EXPECT_THAT(activations, ElementsAre(QPoint(10, 20)));

    // A new image is what the tray reads next.
    item.setIcon({}, {}, {imageWith(22, 7), imageWith(32, 9)});
    EXPECT_EQ(control(QStringLiteral("TrayIconSizes")).toStringList(),
              (QStringList{QStringLiteral("22x22:7"), QStringLiteral("32x32:9")}));
    EXPECT_EQ(control(QStringLiteral("TrayItemProperty"), {QStringLiteral("IconName")}).toString(),
              QString());

    // The panel goes and comes back: the item registers again.
    control(QStringLiteral("StopTray"));
    ASSERT_TRUE(runUntil([&] { return !item.inTray(); }));
    ASSERT_TRUE(control(QStringLiteral("StartTray")).toBool());
    ASSERT_TRUE(runUntil([&] { return item.inTray(); }));
    // One entry after the return: registering again must not leave the item listed twice.
    EXPECT_EQ(control(QStringLiteral("TrayItems")).toStringList().size(), 1);
    // Each change is told once: shown, gone, shown again. The state before the first tray causes
    // no call.
    EXPECT_THAT(changes, ElementsAre(true, false, true));
}

TEST(StatusNotifierItemWithoutBus, ShowsNothingAndSaysSo) {
    testsupport::widgetApplication();
    const QString name = QStringLiteral("tray-item-no-bus");
    // No socket exists at this path, so the connection object is returned unconnected, and show()
    // has to cope with that.
    auto connection =
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/orvane-bus"), name);
    {
        // The inner block destroys the item before the connection's name is released below.
        StatusNotifierItem item(connection, QStringLiteral("Orvane"));
        item.show();
        EXPECT_FALSE(item.inTray());
    }
    QDBusConnection::disconnectFromBus(name);
}

} // namespace
} // namespace orvane::platform
