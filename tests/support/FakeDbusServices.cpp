// Stand-ins for the desktop's D-Bus services, run as a separate process on a private bus: the
// notification server, systemd-logind's manager and (with --tray) a tray host's
// StatusNotifierWatcher, plus a control interface through which a test makes logind announce
// sleep, reads what the services saw, starts and stops the tray's watcher later (StartTray,
// StopTray), and reads and activates the registered tray items.
//
//   orvane_fake_dbus_services <bus address> [--no-notifications] [--no-logind] [--tray]
//                             [--capabilities=a,b,...]
//
// Prints "ready" once every name is owned.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

const QString login1Path = QStringLiteral("/org/freedesktop/login1");
const QString login1Manager = QStringLiteral("org.freedesktop.login1.Manager");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString watcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// main owns the single instance and Services holds a reference to it, so it has to outlive the
// services object.
struct Seen {
    QStringList notices;
    QStringList capabilities;
    // One read end per successful Inhibit call. Released ones stay in the list, so its size is not
    // the number of inhibitors still held.
    std::vector<int> inhibitorReadEnds;
    int inhibitCalls = 0;
    // The tray items, as "<bus name> <object path>".
    QStringList trayItems;

    // Polls each pipe with a zero timeout, so it never waits. After three Inhibit calls with one
    // descriptor closed by its holder, two pipes show no hang-up and the result is 2.
    int heldInhibitors() const {
        int held = 0;
        for (int fd : inhibitorReadEnds) {
            // poll reports POLLHUP whatever events are asked for. revents starts at 0, so a pipe
            // counts as held until a hang-up is actually seen.
            pollfd entry{fd, POLLIN, 0};
            // POLLHUP once every copy of the write end has been closed.
            if (::poll(&entry, 1, 0) == 0 || !(entry.revents & POLLHUP)) {
                ++held;
            }
        }
        return held;
    }
};

// One object answers for every registered path. Being a virtual object, it receives raw messages
// and picks the service by interface or path, so a new method needs a branch in handleMessage or
// watcherReply, not a slot.
class Services final : public QDBusVirtualObject {
public:
    Services(Seen& seen, QDBusConnection bus)
        : seen_(seen)
        , bus_(bus) {}

    // Only the watcher is introspected: Qt reads its properties through a QDBusInterface.
    QString introspect(const QString& path) const override {
        if (path != watcherPath) {
            return {};
        }
        // The property names and types here must stay in step with the answers in watcherReply.
        return QStringLiteral(
            R"(<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface>
)");
    }

    // Each branch that recognises a call fills in the reply. An unknown member or a wrong argument
    // count leaves it default-constructed, which the check at the end turns into "not handled".
    // Notifications and logind calls are matched by interface alone, whatever path they came in
    // on.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        const auto args = message.arguments();
        QDBusMessage reply;
        if (message.interface() == QStringLiteral("org.freedesktop.Notifications")) {
            if (member == QStringLiteral("GetCapabilities")) {
                reply = message.createReply(seen_.capabilities);
            } else if (member == QStringLiteral("Notify") && args.size() == 8) {
                // Arguments 3 and 4 of Notify are the summary and the body, so a test reads back
                // "summary|body". A notice that replaces an earlier one is appended like any
                // other.
                seen_.notices << args[3].toString() + QStringLiteral("|") + args[4].toString();
                // The count after appending serves as the id: the first notice gets 1, and 0 is
                // never handed out. The cast gives the reply the unsigned type that Notify
                // returns.
                reply = message.createReply(QVariant::fromValue(uint(seen_.notices.size())));
            }
        } else if (message.interface() == login1Manager && member == QStringLiteral("Inhibit")) {
            // Counted before the pipe is made, so a call that fails there still shows in
            // InhibitCalls but not in HeldInhibitors.
            ++seen_.inhibitCalls;
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) {
                return false;
            }
            // QDBusUnixFileDescriptor duplicates the descriptor it is given. The original write
            // end must therefore be closed here, or this process would keep the pipe open itself
            // and the hang-up that marks a released inhibitor would never come.
            reply = message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[1])));
            ::close(fds[1]);
            seen_.inhibitorReadEnds.push_back(fds[0]);
        } else if (message.path() == watcherPath) {
            reply = watcherReply(message);
        } else if (message.interface() == QStringLiteral("org.orvane.Test")) {
            if (member == QStringLiteral("EmitPrepareForSleep") && args.size() == 1) {
                auto signal = QDBusMessage::createSignal(login1Path, login1Manager,
                                                         QStringLiteral("PrepareForSleep"));
                // True announces that the machine is about to sleep, false that it has woken. The
                // signal is sent ahead of the reply on the same connection.
                signal << args[0].toBool();
                bus_.send(signal);
                reply = message.createReply();
            } else if (member == QStringLiteral("HeldInhibitors")) {
                reply = message.createReply(seen_.heldInhibitors());
            } else if (member == QStringLiteral("InhibitCalls")) {
                reply = message.createReply(seen_.inhibitCalls);
            } else if (member == QStringLiteral("Notices")) {
                reply = message.createReply(seen_.notices);
            } else if (member == QStringLiteral("TrayItems")) {
                reply = message.createReply(seen_.trayItems);
            } else if (member == QStringLiteral("TrayItemProperty") && args.size() == 1) {
                // The first item's property, as the tray host reads it.
                reply = message.createReply(QVariant::fromValue(
                    QDBusVariant(itemCall(QStringLiteral("Get"), propertiesInterface,
                                          {itemInterface, args[0].toString()})
                                     .value(0))));
            } else if (member == QStringLiteral("TrayIconSizes")) {
                reply = message.createReply(iconSizes());
            } else if (member == QStringLiteral("StartTray")) {
                // A panel that comes after the application: its watcher's object, then its name.
                const bool started = bus_.registerVirtualObject(watcherPath, this) &&
                                     bus_.registerService(watcherInterface);
                // The && keeps the name unclaimed when the object could not be registered, and the
                // caller then gets false.
                reply = message.createReply(started);
            } else if (member == QStringLiteral("StopTray")) {
                // The panel goes away, and its items with it.
                bus_.unregisterService(watcherInterface);
                // The reverse of StartTray: the name goes first, so nobody finds the watcher's
                // name with no object behind it.
                bus_.unregisterObject(watcherPath);
                // After a restart the list stays empty until applications register again, and
                // until then itemCall has nothing to call.
                seen_.trayItems.clear();
                reply = message.createReply();
            } else if (member == QStringLiteral("ActivateTray") && args.size() == 2) {
                // The reply waits until the item has answered or the call has timed out. What the
                // item answered is dropped, so a reply here does not prove that the activation
                // worked.
                itemCall(QStringLiteral("Activate"), itemInterface, {args[0], args[1]});
                reply = message.createReply();
            }
        }
        // A default-constructed message has the type InvalidMessage, so this catches every branch
        // that set no reply, including an empty result from watcherReply.
        if (reply.type() != QDBusMessage::ReplyMessage) {
            return false;
        }
        connection.send(reply);
        return true;
    }

private:
    // Returns an invalid message for whatever it does not know, which handleMessage then reports
    // as not handled.
    QDBusMessage watcherReply(const QDBusMessage& message) {
        const QString member = message.member();
        const auto args = message.arguments();
        if (message.interface() == propertiesInterface && member == QStringLiteral("Get") &&
            args.size() == 2) {
            const QString name = args[1].toString();
            QVariant value;
            if (name == QStringLiteral("IsStatusNotifierHostRegistered")) {
                value = true;
            } else if (name == QStringLiteral("ProtocolVersion")) {
                value = 0;
            } else if (name == QStringLiteral("RegisteredStatusNotifierItems")) {
                value = seen_.trayItems;
            } else {
                return {};
            }
            // Properties.Get returns a variant, so the value is wrapped in QDBusVariant; without
            // it the reply would carry the bare type.
            return message.createReply(QVariant::fromValue(QDBusVariant(value)));
        }
        if (message.interface() == watcherInterface &&
            member == QStringLiteral("RegisterStatusNotifierItem") && args.size() == 1) {
            // Either a bus name (the item at /StatusNotifierItem) or an object path of the caller.
            const QString given = args[0].toString();
            // A space can appear in neither a bus name nor an object path, so it separates them
            // unambiguously. "/Tray" sent by ":1.42" becomes ":1.42 /Tray", while
            // "org.example.Item" becomes "org.example.Item /StatusNotifierItem".
            const QString item = given.startsWith(u'/')
                                     ? message.service() + u' ' + given
                                     : given + QStringLiteral(" /StatusNotifierItem");
            seen_.trayItems << item;
            auto signal = QDBusMessage::createSignal(
                watcherPath, watcherInterface, QStringLiteral("StatusNotifierItemRegistered"));
            signal << item.section(u' ', 0, 0);
            bus_.send(signal);
            return message.createReply();
        }
        if (message.interface() == watcherInterface &&
            member == QStringLiteral("RegisterStatusNotifierHost")) {
            // Accepted without being recorded, as IsStatusNotifierHostRegistered is always
            // answered with true.
            return message.createReply();
        }
        return {};
    }

    // Calls a method of the first registered tray item; its reply's arguments.
    QVariantList itemCall(const QString& method, const QString& interface,
                          const QVariantList& arguments) {
        // With no item registered the result is an empty list, so callers must not take the first
        // element unchecked: one uses value(0), the other tests isEmpty.
        if (seen_.trayItems.isEmpty()) {
            return {};
        }
        const QString item = seen_.trayItems.front();
        auto call = QDBusMessage::createMethodCall(item.section(u' ', 0, 0),
                                                   item.section(u' ', 1, 1), interface, method);
        call.setArguments(arguments);
        // Blocks for up to five seconds, during which this process serves no other request. A test
        // that hosts the item itself must keep that thread's event loop running while it waits for
        // the control call.
        return bus_.call(call, QDBus::Block, 5000).arguments();
    }

    // The sizes of the first item's icon pixmaps, as "WxH" with the count of opaque pixels:
    // "22x22:180".
    QStringList iconSizes() {
        const QVariantList got = itemCall(QStringLiteral("Get"), propertiesInterface,
                                          {itemInterface, QStringLiteral("IconPixmap")});
        QStringList sizes;
        if (got.isEmpty()) {
            return sizes;
        }
        // Qt has no registered type for the array of pixmaps, so it arrives still marshalled
        // inside the variant. The const matters: on a non-const QDBusArgument, beginStructure
        // would pick the overload that writes.
        const QDBusArgument pixmaps =
            got.front().value<QDBusVariant>().variant().value<QDBusArgument>();
        pixmaps.beginArray();
        while (!pixmaps.atEnd()) {
            int width = 0;
            int height = 0;
            QByteArray bytes;
            pixmaps.beginStructure();
            // The order follows the wire structure of two integers and a byte array; each read
            // moves the cursor on.
            pixmaps >> width >> height >> bytes;
            pixmaps.endStructure();
            int opaque = 0;
            // The bound skips an incomplete last pixel: 10 bytes give pixels at 0 and 4, and the
            // one at 8 is left out. Any alpha above 0 counts, so half-transparent pixels are
            // included. The cast is needed where char is signed, as 0xFF would read as -1.
            for (int i = 0; i + 3 < bytes.size(); i += 4) {
                // ARGB32 in network byte order: alpha first.
                if (static_cast<unsigned char>(bytes[i]) > 0) {
                    ++opaque;
                }
            }
            sizes << QStringLiteral("%1x%2:%3").arg(width).arg(height).arg(opaque);
        }
        pixmaps.endArray();
        return sizes;
    }

    Seen& seen_;
    // A copy of the handle, which refers to the same underlying connection as the one in main.
    QDBusConnection bus_;
};

} // namespace

// Exits with 2 on missing arguments and 1 when the bus or a name is unavailable; otherwise it runs
// until the event loop ends.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fputs("usage: orvane_fake_dbus_services <bus address> [options]\n", stderr);
        return 2;
    }
    bool notifications = true;
    bool logind = true;
    bool tray = false;
    Seen seen;
    seen.capabilities = {QStringLiteral("body")};
    // Unknown options are ignored without a message.
    for (int i = 2; i < argc; ++i) {
        const QString option = QString::fromLocal8Bit(argv[i]);
        if (option == QStringLiteral("--no-notifications")) {
            notifications = false;
        } else if (option == QStringLiteral("--no-logind")) {
            logind = false;
        } else if (option == QStringLiteral("--tray")) {
            tray = true;
        } else if (option.startsWith(QStringLiteral("--capabilities="))) {
            // 15 is the length of "--capabilities=". The list replaces the default "body"
            // entirely, and an option with nothing after the equals sign gives an empty list.
            seen.capabilities = option.mid(15).split(u',', Qt::SkipEmptyParts);
        }
    }
    // "fake" is only Qt's label for the connection inside this process, not a name on the bus.
    auto bus =
        QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("fake"));
    if (!bus.isConnected()) {
        std::fprintf(stderr, "cannot connect: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    Services services(seen, bus);
    // The name is visible on the bus shortly before its object exists, so clients should wait for
    // "ready" before calling.
    auto serve = [&](const QString& name, const QString& path) {
        return bus.registerService(name) && bus.registerVirtualObject(path, &services);
    };
    // The control interface is served whatever the options say. Each later step is joined with ok
    // &&, so nothing more is registered after the first failure.
    bool ok = serve(QStringLiteral("org.orvane.TestServices"), QStringLiteral("/org/orvane/Test"));
    if (notifications) {
        ok = ok && serve(QStringLiteral("org.freedesktop.Notifications"),
                         QStringLiteral("/org/freedesktop/Notifications"));
    }
    if (logind) {
        ok = ok && serve(QStringLiteral("org.freedesktop.login1"), login1Path);
    }
    if (tray) {
        ok = ok && serve(watcherInterface, watcherPath);
    }
    if (!ok) {
        std::fprintf(stderr, "cannot serve: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::puts("ready");
    // stdout is fully buffered when it is a pipe; without the flush the line would sit in the
    // buffer while exec runs, and a waiting parent would not see it.
    std::fflush(stdout);
    return app.exec();
}
