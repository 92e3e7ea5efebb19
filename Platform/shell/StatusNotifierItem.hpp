#pragma once

// The application's item in the desktop's tray, over the StatusNotifierItem protocol on the
// session bus. The item exists whether or not a tray runs: it watches the name of the
// StatusNotifierWatcher and registers with every watcher that appears (a panel that starts after
// the application, as at login, or starts again), and it says when a tray shows it and when none
// does any more. Needs a QCoreApplication; main thread only.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QString>
#include <functional>
#include <memory>

namespace orvane::platform {

class StatusNotifierItem {
public:
    // `title`: the item's id, title and tooltip.
    StatusNotifierItem(QDBusConnection bus, QString title);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // The image: a themed icon that the tray looks up by `name` (also under `themePath` when it is
    // not empty), and the pixmaps for a tray that finds no icon of that name. Either may be empty.
    // Trays that show the item are told of each change.
    void setIcon(QString name, QString themePath, QList<QImage> pixmaps);

    // Claims the item's bus name, serves the item, and registers it with the watcher now and
    // with each one that appears later.
    void show();
    // Whether a tray shows the item: it is registered with a watcher that has a tray host.
    bool inTray() const;
    // The bus name the item is served under (empty before show()).
    QString serviceName() const;

    // The tray asked for the item's main action at this point of the screen ((0, 0) when the
    // tray gives none).
    std::function<void(QPoint)> onActivate;
    // inTray() changed.
    std::function<void(bool)> onTrayChanged;

    static constexpr const char* watcherService = "org.kde.StatusNotifierWatcher";
    static constexpr const char* itemPath = "/StatusNotifierItem";

private:
    class Object;
    class Watch;
    void registerWithWatcher();
    void readHost();
    QDBusMessage hostQuery() const;
    static bool hosted(const QDBusMessage& reply);
    void setInTray(bool inTray);
    void emitSignal(const char* name);

    QDBusConnection bus_;
    QString title_;
    QString iconName_;
    QString themePath_;
    QList<QImage> pixmaps_;
    QString serviceName_;
    bool inTray_ = false;
    bool registered_ = false;
    std::unique_ptr<Object> object_;
    std::unique_ptr<Watch> watch_;
};

} // namespace orvane::platform
