/*
 * Blocking portal reads at construction fill two cached optionals, and the portal's change signal
 * later overwrites them, so the getters answer without going to the bus. A nested receiver object
 * takes the signal, stores the decoded value in its owner and then has the owner notify its
 * observers. An empty optional means that no preference is known and sends the getter to its
 * fallback.
 */
#include "Platform/shell/PortalDesktopLook.hpp"

#include "Platform/runtime/Observers.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QObject>
#include <QPalette>

namespace orvane::platform {
namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
const QString interfaceNamespace = QStringLiteral("org.gnome.desktop.interface");
const QString animationsKey = QStringLiteral("enable-animations");
// A portal that does not answer at once is taken as absent: the look must never hold up a
// window.
constexpr int callTimeoutMs = 300;

// The older Read wraps the value in a second variant.
QVariant unwrap(QVariant value) {
    // The exact type check keeps the loop to real D-Bus variants. It peels any depth, so a 1
    // wrapped twice and a 1 wrapped once both come out as 1.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

std::optional<QVariant> readSetting(const QString& nameSpace, const QString& key) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return std::nullopt;
    }
    for (const auto* method : {"ReadOne", "Read"}) {
        auto call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface,
                                                   QString::fromLatin1(method));
        call << nameSpace << key;
        const auto reply = bus.call(call, QDBus::Block, callTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            return unwrap(reply.arguments().front());
        }
        // Only an unknown method leads on to the older call. Any other error, a timeout included,
        // ends the lookup, so a silent portal costs one timeout of 300 ms per setting and not two.
        if (reply.errorName() != QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod")) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<Appearance> colorScheme(const QVariant& value) {
    bool ok = false;
    const auto scheme = value.toUInt(&ok);
    if (!ok) {
        return std::nullopt;
    }
    if (scheme == 1) {
        return Appearance::dark;
    }
    if (scheme == 2) {
        return Appearance::light;
    }
    // Zero and unknown numbers count as no preference, which lets the palette decide.
    return std::nullopt;
}

} // namespace

// A QObject because the bus connection delivers to a slot. Being nested, it may write its owner's
// private fields; the owner holds it, so the reference stays valid for its whole life.
class PortalDesktopLook::Receiver : public QObject {
    Q_OBJECT
public:
    explicit Receiver(PortalDesktopLook& owner)
        : owner_(owner) {}

public Q_SLOTS:
    void settingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value) {
        const auto plain = unwrap(value.variant());
        if (nameSpace == appearanceNamespace && key == colorSchemeKey) {
            // Stored before observers are told, so one that asks for the appearance gets the new
            // value. A change to 0 empties the field again.
            owner_.portalAppearance_ = colorScheme(plain);
        } else if (nameSpace == interfaceNamespace && key == animationsKey) {
            owner_.animationsEnabled_ = plain.toBool();
        } else {
            return;
        }
        owner_.settingChanged();
    }

private:
    PortalDesktopLook& owner_;
};

PortalDesktopLook::PortalDesktopLook()
    : receiver_(std::make_unique<Receiver>(*this)) {
    if (const auto scheme = readSetting(appearanceNamespace, colorSchemeKey)) {
        portalAppearance_ = colorScheme(*scheme);
    }
    if (const auto animations = readSetting(interfaceNamespace, animationsKey)) {
        animationsEnabled_ = animations->toBool();
    }
    auto bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // The slot is matched by this signature text at run time, so it must change together with
        // the slot's parameters, here and in the destructor.
        bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"),
                    receiver_.get(), SLOT(settingChanged(QString, QString, QDBusVariant)));
    }
}

PortalDesktopLook::~PortalDesktopLook() {
    auto bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        bus.disconnect(portalService, portalPath, settingsInterface,
                       QStringLiteral("SettingChanged"), receiver_.get(),
                       SLOT(settingChanged(QString, QString, QDBusVariant)));
    }
}

Appearance PortalDesktopLook::appearance() const {
    if (portalAppearance_) {
        return *portalAppearance_;
    }
    const auto window = QGuiApplication::palette().color(QPalette::Window);
    // Lightness runs from 0 to 255 and is split in the middle: a window colour of 127 is dark, one
    // of 128 light.
    return window.lightness() < 128 ? Appearance::dark : Appearance::light;
}

bool PortalDesktopLook::reduceMotion() const {
    return animationsEnabled_ && !*animationsEnabled_;
}

PortalDesktopLook::ObserverID PortalDesktopLook::addObserver(std::function<void()> observer) {
    observers_.emplace(next_, std::move(observer));
    // Ids count up and are not reused, so removing with an old id cannot hit a newer observer.
    return next_++;
}

void PortalDesktopLook::removeObserver(ObserverID id) {
    observers_.erase(id);
}

void PortalDesktopLook::settingChanged() {
    callEachStillRegistered(observers_);
}

} // namespace orvane::platform

#include "PortalDesktopLook.moc"
