/*
 * Puts an application's icon in the desktop's tray over D-Bus and keeps track of whether a tray
 * shows it. One object on the bus answers property reads and clicks from the item's current
 * fields; another listens for the tray's watcher service and its hosts. Showing the item serves it
 * first, then registers it with the watcher, and a successful registration leads to asking whether
 * a host is present. Each answer ends in one setter that tells the application only of changes.
 * Replies after the first query arrive through the event loop, so the thread that serves the item
 * must keep running one.
 */
#include "Platform/shell/StatusNotifierItem.hpp"

#include "Platform/system/Log.hpp"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QObject>
#include <QVariantMap>
#include <QtEndian>
#include <unistd.h>

namespace {

// One image of the item as the protocol carries it: width, height and ARGB32 pixels in network
// byte order.
struct TrayPixmap {
    // The pixels hold width * height * 4 bytes, row after row from the top with no padding between
    // rows.
    int width = 0;
    int height = 0;
    QByteArray pixels;
};
using TrayPixmaps = QList<TrayPixmap>;

struct TrayToolTip {
    QString iconName;
    TrayPixmaps pixmaps;
    QString title;
    QString description;
};

} // namespace

// Lets both types travel inside a QVariant, which is how the property map carries them. The macro
// has to stand at global scope, hence the break between the two unnamed namespaces.
Q_DECLARE_METATYPE(TrayPixmap)
Q_DECLARE_METATYPE(TrayToolTip)

namespace {

// The order and types of the fields make the wire signature (iiay), which the introspection text
// promises for the icon properties; a change here has to be made there and in the reading operator
// too.
QDBusArgument& operator<<(QDBusArgument& argument, const TrayPixmap& pixmap) {
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.pixels;
    argument.endStructure();
    return argument;
}

// Nothing here reads a pixmap back, but registering the type with Qt D-Bus takes a reading
// operator as well as a writing one.
const QDBusArgument& operator>>(const QDBusArgument& argument, TrayPixmap& pixmap) {
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.pixels;
    argument.endStructure();
    return argument;
}

// Gives the signature (sa(iiay)ss): the list in second place is written through the pixmap
// operator above, element by element.
QDBusArgument& operator<<(QDBusArgument& argument, const TrayToolTip& tip) {
    argument.beginStructure();
    argument << tip.iconName << tip.pixmaps << tip.title << tip.description;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, TrayToolTip& tip) {
    argument.beginStructure();
    argument >> tip.iconName >> tip.pixmaps >> tip.title >> tip.description;
    argument.endStructure();
    return argument;
}

const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// A watcher that does not answer soon is taken as absent for now; it may register later.
constexpr int callTimeoutMs = 1000;

// Converts any image format to 32-bit pixels with alpha not premultiplied, so that each scan line
// can be read as quint32 values. A 2x1 image gives 8 bytes; a null image gives zero sizes and no
// bytes.
TrayPixmap trayPixmap(const QImage& image) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    TrayPixmap pixmap{argb.width(), argb.height(), {}};
    pixmap.pixels.resize(static_cast<qsizetype>(argb.width()) * argb.height() * 4);
    auto* out = reinterpret_cast<uchar*>(pixmap.pixels.data());
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const quint32*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            // A pixel is one number in the host's byte order, so copying memory would reverse the
            // bytes on a little-endian machine. Opaque red, 0xFFFF0000, has to leave as FF FF 00
            // 00: alpha, red, green, blue.
            qToBigEndian(line[x], out);
            out += 4;
        }
    }
    return pixmap;
}

} // namespace

namespace orvane::platform {

namespace {
const Logger log{"Shell"};
} // namespace

// The item's object on the bus: its properties and the tray's calls.
class StatusNotifierItem::Object final : public QDBusVirtualObject {
public:
    explicit Object(StatusNotifierItem& owner)
        : owner_(owner) {}

    // A virtual object gets no description from Qt's meta-object system, so this text is written
    // by hand. It has to agree with the map in properties() and the members handleMessage()
    // accepts: a new property needs an entry in both places.
    QString introspect(const QString&) const override {
        return QStringLiteral(R"xml(<interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
)xml");
    }

    // Returning true means that a reply has been sent here; returning false leaves the message
    // unhandled, and Qt answers the caller with an error. Each path must therefore send one reply
    // or return false, not both.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        const QVariantList args = message.arguments();
        QDBusMessage reply;
        if (message.interface() == propertiesInterface) {
            if (member == QStringLiteral("Get") && args.size() == 2 &&
                args[0].toString() == itemInterface) {
                // The whole map is built even for one property, including the conversion of all
                // the images.
                const QVariantMap all = properties();
                const auto found = all.find(args[1].toString());
                if (found == all.end()) {
                    reply = message.createErrorReply(
                        QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                        QStringLiteral("no such property"));
                } else {
                    // Get is declared to return a variant, so the value is wrapped once more;
                    // without the wrapper it would go out under its own bare type.
                    reply = message.createReply(QVariant::fromValue(QDBusVariant(*found)));
                }
            } else if (member == QStringLiteral("GetAll") && args.size() == 1) {
                // Another interface name gets an empty map here, whereas Get with another
                // interface is left unhandled.
                reply = message.createReply(args[0].toString() == itemInterface ? properties()
                                                                                : QVariantMap());
            } else {
                // Set ends up here too: the item's properties are read-only.
                return false;
            }
        } else if (message.interface() == itemInterface || message.interface().isEmpty()) {
            // D-Bus lets a caller leave out the interface of a method call, so an empty one is
            // taken as the item's own.
            if (member == QStringLiteral("Activate") && args.size() == 2) {
                const QPoint point(args[0].toInt(), args[1].toInt());
                reply = message.createReply();
                // The reply leaves before the handler runs, so the tray does not wait while the
                // application opens a window or does other long work. The early return keeps the
                // shared send below from answering a second time.
                connection.send(reply);
                if (owner_.onActivate) {
                    owner_.onActivate(point);
                }
                return true;
            }
            // These get an empty reply whatever their arguments, so the tray sees a call that
            // succeeded rather than an unknown method.
            if (member == QStringLiteral("SecondaryActivate") ||
                member == QStringLiteral("ContextMenu") || member == QStringLiteral("Scroll")) {
                // The item has no menu and no second action.
                reply = message.createReply();
            } else {
                return false;
            }
        } else {
            return false;
        }
        connection.send(reply);
        return true;
    }

private:
    // Reads the owner's fields afresh on each request, so setIcon() has only to store the new
    // values and signal; there is no cached copy to renew. The title serves as Id, Title and
    // tooltip title alike.
    QVariantMap properties() const {
        TrayPixmaps pixmaps;
        for (const QImage& image : owner_.pixmaps_) {
            pixmaps << trayPixmap(image);
        }
        return {
            {QStringLiteral("Category"), QStringLiteral("ApplicationStatus")},
            {QStringLiteral("Id"), owner_.title_},
            {QStringLiteral("Title"), owner_.title_},
            {QStringLiteral("Status"), QStringLiteral("Active")},
            {QStringLiteral("WindowId"), 0},
            {QStringLiteral("IconName"), owner_.iconName_},
            {QStringLiteral("IconThemePath"), owner_.themePath_},
            {QStringLiteral("IconPixmap"), QVariant::fromValue(pixmaps)},
            {QStringLiteral("OverlayIconName"), QString()},
            {QStringLiteral("OverlayIconPixmap"), QVariant::fromValue(TrayPixmaps())},
            {QStringLiteral("AttentionIconName"), QString()},
            {QStringLiteral("AttentionIconPixmap"), QVariant::fromValue(TrayPixmaps())},
            {QStringLiteral("AttentionMovieName"), QString()},
            {QStringLiteral("ToolTip"),
             QVariant::fromValue(TrayToolTip{owner_.iconName_, {}, owner_.title_, {}})},
            {QStringLiteral("ItemIsMenu"), false},
        };
    }

    StatusNotifierItem& owner_;
};

// Follows the watcher: its name appearing and going, and a tray host registering with it.
class StatusNotifierItem::Watch final : public QObject {
    Q_OBJECT
public:
    Watch(StatusNotifierItem& owner, QDBusConnection bus)
        : owner_(owner)
        , names_(QString::fromLatin1(watcherService), bus,
                 QDBusServiceWatcher::WatchForOwnerChange) {
        connect(&names_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString&, const QString& newOwner) {
                    // An empty new owner means that the watcher has left the bus. The flag is
                    // cleared first, so that a host query still under way is ignored when it ends.
                    // A watcher that starts, or takes over from another, has a new owner and is
                    // given the item again.
                    if (newOwner.isEmpty()) {
                        owner_.registered_ = false;
                        owner_.setInTray(false);
                    } else {
                        owner_.registerWithWatcher();
                    }
                });
        // Both signals lead to the same slot, which asks for the present state instead of deducing
        // it: one host leaving does not prove that none remains. The SLOT() form finds
        // hostChanged() by name, which is why this class needs Q_OBJECT and the moc include at the
        // end.
        for (const char* name :
             {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
            bus.connect(QString::fromLatin1(watcherService), watcherPath,
                        QString::fromLatin1(watcherService), QString::fromLatin1(name), this,
                        SLOT(hostChanged()));
        }
    }

public Q_SLOTS:
    void hostChanged() { owner_.readHost(); }

private:
    StatusNotifierItem& owner_;
    QDBusServiceWatcher names_;
};

StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, QString title)
    : bus_(std::move(bus))
    , title_(std::move(title)) {
    // The types have to be known to Qt D-Bus before a property of theirs is sent. Nothing goes
    // onto the bus until show().
    qDBusRegisterMetaType<TrayPixmap>();
    qDBusRegisterMetaType<TrayPixmaps>();
    qDBusRegisterMetaType<TrayToolTip>();
}

StatusNotifierItem::~StatusNotifierItem() {
    // Goes first because it is the parent and context of the pending calls: with it gone, no reply
    // can run a lambda that captured this item. The object is then taken off the bus before its
    // memory is released.
    watch_.reset();
    if (object_) {
        bus_.unregisterObject(QString::fromLatin1(itemPath));
        bus_.unregisterService(serviceName_);
    }
}

void StatusNotifierItem::setIcon(QString name, QString themePath, QList<QImage> pixmaps) {
    iconName_ = std::move(name);
    themePath_ = std::move(themePath);
    pixmaps_ = std::move(pixmaps);
    // Before show() the values are merely kept. Afterwards the signals, which carry no data,
    // prompt the tray to read the properties again; the tooltip is included because it holds the
    // icon name too.
    if (object_) {
        emitSignal("NewIcon");
        emitSignal("NewToolTip");
    }
}

QString StatusNotifierItem::serviceName() const {
    return serviceName_;
}

bool StatusNotifierItem::inTray() const {
    return inTray_;
}

// The object doubles as the mark that the item is shown, so a second call does nothing. Without a
// bus it stays null, and a later call tries again.
void StatusNotifierItem::show() {
    if (object_) {
        return;
    }
    if (!bus_.isConnected()) {
        log.notice("no session bus: no tray item");
        return;
    }
    static int items = 0;
    // The process id and a counter keep names apart between processes and between items of one
    // process: process 4711 would use org.kde.StatusNotifierItem-4711-1, then -4711-2.
    serviceName_ = QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(++items);
    object_ = std::make_unique<Object>(*this);
    if (!bus_.registerService(serviceName_) ||
        !bus_.registerVirtualObject(QString::fromLatin1(itemPath), object_.get())) {
        log.error("the tray item cannot be served: %{public}s",
                  bus_.lastError().message().toStdString());
    }
    // Created before the check for a running watcher, so one that starts later is still noticed,
    // and before registerWithWatcher(), which ties its call to this object.
    watch_ = std::make_unique<Watch>(*this, bus_);
    if (bus_.interface() != nullptr &&
        bus_.interface()->isServiceRegistered(QString::fromLatin1(watcherService)).value()) {
        // Known at once, for what the launch opens: asked before the item registers, while
        // the watcher has no reason to call the item back.
        auto call = hostQuery();
        // Waits up to 1000 ms; an error or timeout counts as no host. onTrayChanged can therefore
        // run inside show() and has to be set beforehand to hear this result. The result is
        // provisional: a refused registration sets it back to false.
        const QDBusMessage reply = bus_.call(call, QDBus::Block, callTimeoutMs);
        setInTray(hosted(reply));
        registerWithWatcher();
    }
}

// The watcher's service name serves as its interface name as well. The blocking query in show()
// and the later ones in readHost() share this message.
QDBusMessage StatusNotifierItem::hostQuery() const {
    auto call = QDBusMessage::createMethodCall(QString::fromLatin1(watcherService), watcherPath,
                                               propertiesInterface, QStringLiteral("Get"));
    call << QString::fromLatin1(watcherService) << QStringLiteral("IsStatusNotifierHostRegistered");
    return call;
}

// An error, an empty reply or a value that is not a boolean in a variant all come out as false, so
// callers need no error handling of their own.
bool StatusNotifierItem::hosted(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().front().value<QDBusVariant>().variant().toBool();
}

// The watcher may call the item back before it answers: every call to it waits on the event
// loop, never blocking the thread that serves the item.
void StatusNotifierItem::registerWithWatcher() {
    auto call = QDBusMessage::createMethodCall(QString::fromLatin1(watcherService), watcherPath,
                                               QString::fromLatin1(watcherService),
                                               QStringLiteral("RegisterStatusNotifierItem"));
    call << serviceName_;
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call, callTimeoutMs), watch_.get());
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, watch_.get(),
                     [this](QDBusPendingCallWatcher* done) {
                         // The watcher object is still emitting the signal that runs this lambda,
                         // so its deletion is put off to the event loop.
                         done->deleteLater();
                         // Has to be set before readHost(), which returns at once while the item
                         // is not registered.
                         registered_ = !done->isError();
                         if (!registered_) {
                             log.notice("the tray's watcher did not take the item: %{public}s",
                                        done->error().message().toStdString());
                             setInTray(false);
                             return;
                         }
                         readHost();
                     });
}

// A host signal that comes before registration has finished is dropped here without loss, because
// the registration's own reply leads to a query.
void StatusNotifierItem::readHost() {
    if (!registered_) {
        return;
    }
    auto* pending =
        new QDBusPendingCallWatcher(bus_.asyncCall(hostQuery(), callTimeoutMs), watch_.get());
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, watch_.get(),
                     [this](QDBusPendingCallWatcher* done) {
                         done->deleteLater();
                         // Checked again because the watcher may have gone during the call: its
                         // departure has already reported false, and a late true would wrongly put
                         // the item back in the tray.
                         if (registered_) {
                             setInTray(hosted(done->reply()));
                         }
                     });
}

// Repeated answers stop here, so true, true, false causes at most two notifications. The new value
// is stored before the callback, which can thus rely on inTray().
void StatusNotifierItem::setInTray(bool inTray) {
    if (inTray == inTray_) {
        return;
    }
    inTray_ = inTray;
    log.notice(inTray ? "the tray shows the item" : "no tray shows the item");
    if (onTrayChanged) {
        onTrayChanged(inTray);
    }
}

// Sends without arguments, so it suits the New... signals declared without any, but not NewStatus,
// which carries a string.
void StatusNotifierItem::emitSignal(const char* name) {
    bus_.send(QDBusMessage::createSignal(QString::fromLatin1(itemPath), itemInterface,
                                         QString::fromLatin1(name)));
}

} // namespace orvane::platform

#include "StatusNotifierItem.moc"
