// Stand-ins for the desktop's D-Bus services, run as a separate process on a private bus: the
// notification server and systemd-logind's manager, plus a control interface through which a
// test makes logind announce sleep and reads what the services saw.
//
//   orvane_fake_dbus_services <bus address> [--no-notifications] [--no-logind]
//                             [--capabilities=a,b,...]
//
// Prints "ready" once every name is owned.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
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

struct Seen {
    QStringList notices;
    QStringList capabilities;
    std::vector<int> inhibitorReadEnds;
    int inhibitCalls = 0;

    int heldInhibitors() const {
        int held = 0;
        for (int fd : inhibitorReadEnds) {
            pollfd entry{fd, POLLIN, 0};
            // POLLHUP once every copy of the write end has been closed.
            if (::poll(&entry, 1, 0) == 0 || !(entry.revents & POLLHUP)) {
                ++held;
            }
        }
        return held;
    }
};

class Services final : public QDBusVirtualObject {
public:
    Services(Seen& seen, QDBusConnection bus)
        : seen_(seen)
        , bus_(bus) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        const auto args = message.arguments();
        QDBusMessage reply;
        if (message.interface() == QStringLiteral("org.freedesktop.Notifications")) {
            if (member == QStringLiteral("GetCapabilities")) {
                reply = message.createReply(seen_.capabilities);
            } else if (member == QStringLiteral("Notify") && args.size() == 8) {
                seen_.notices << args[3].toString() + QStringLiteral("|") + args[4].toString();
                reply = message.createReply(QVariant::fromValue(uint(seen_.notices.size())));
            }
        } else if (message.interface() == login1Manager && member == QStringLiteral("Inhibit")) {
            ++seen_.inhibitCalls;
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) {
                return false;
            }
            reply = message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[1])));
            ::close(fds[1]);
            seen_.inhibitorReadEnds.push_back(fds[0]);
        } else if (message.interface() == QStringLiteral("org.orvane.Test")) {
            if (member == QStringLiteral("EmitPrepareForSleep") && args.size() == 1) {
                auto signal = QDBusMessage::createSignal(login1Path, login1Manager,
                                                         QStringLiteral("PrepareForSleep"));
                signal << args[0].toBool();
                bus_.send(signal);
                reply = message.createReply();
            } else if (member == QStringLiteral("HeldInhibitors")) {
                reply = message.createReply(seen_.heldInhibitors());
            } else if (member == QStringLiteral("InhibitCalls")) {
                reply = message.createReply(seen_.inhibitCalls);
            } else if (member == QStringLiteral("Notices")) {
                reply = message.createReply(seen_.notices);
            }
        }
        if (reply.type() != QDBusMessage::ReplyMessage) {
            return false;
        }
        connection.send(reply);
        return true;
    }

private:
    Seen& seen_;
    QDBusConnection bus_;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fputs("usage: orvane_fake_dbus_services <bus address> [options]\n", stderr);
        return 2;
    }
    bool notifications = true;
    bool logind = true;
    Seen seen;
    seen.capabilities = {QStringLiteral("body")};
    for (int i = 2; i < argc; ++i) {
        const QString option = QString::fromLocal8Bit(argv[i]);
        if (option == QStringLiteral("--no-notifications")) {
            notifications = false;
        } else if (option == QStringLiteral("--no-logind")) {
            logind = false;
        } else if (option.startsWith(QStringLiteral("--capabilities="))) {
            seen.capabilities = option.mid(15).split(u',', Qt::SkipEmptyParts);
        }
    }
    auto bus =
        QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("fake"));
    if (!bus.isConnected()) {
        std::fprintf(stderr, "cannot connect: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    Services services(seen, bus);
    auto serve = [&](const QString& name, const QString& path) {
        return bus.registerService(name) && bus.registerVirtualObject(path, &services);
    };
    bool ok = serve(QStringLiteral("org.orvane.TestServices"), QStringLiteral("/org/orvane/Test"));
    if (notifications) {
        ok = ok && serve(QStringLiteral("org.freedesktop.Notifications"),
                         QStringLiteral("/org/freedesktop/Notifications"));
    }
    if (logind) {
        ok = ok && serve(QStringLiteral("org.freedesktop.login1"), login1Path);
    }
    if (!ok) {
        std::fprintf(stderr, "cannot serve: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    return app.exec();
}
