#pragma once

// The application's scenes on the desktop: the windows the presenters open by id, the tray item
// with its popover, and the host without a screen. Main thread only.

#include "Orvane/app/AppDelegate.hpp"
#include "Orvane/app/PopoverPlacement.hpp"
#include "Platform/shell/PortalDesktopLook.hpp"
#include "Platform/shell/QtApplicationShell.hpp"
#include "Platform/shell/StatusNotifierItem.hpp"

#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace orvane {

class MenuBarContent;

// Registers the window scenes: "main", the main window, 800 × 520 at first, and
// "display-settings", sized to its content; each keeps its frame in the user defaults under its
// id.
void registerAppWindowScenes(platform::QtApplicationShell& windows, AppDelegate& delegate);

// The tray item. It is made at launch whether or not a tray runs and shows itself when one
// comes (a StatusNotifierItem tray; an XEmbed tray, at launch or later, serves when none does).
// Until a tray shows it, the application behaves as on a desktop without one: its window opens at
// every launch and offers Quit, and closing it quits. When the item appears it hands the
// window-opening action to both presenters; that hand-over happens at once, so that a window
// asked for at launch opens.
class AppTray {
public:
    AppTray(AppDelegate& delegate, platform::QtApplicationShell& windows, bool headless);
    ~AppTray();
    AppTray(const AppTray&) = delete;
    AppTray& operator=(const AppTray&) = delete;

    void show();
    bool inTray() const;
    // Shows the popover under the item (or under `at`, where the tray was clicked), or hides it
    // when it shows.
    void togglePopover(QPoint at = {});
    QWidget* popover() const { return popover_.get(); }

private:
    void installOpeners();
    QWidget& makePopover();
    void trayChanged();
    void updateImage();
    // Shows the item in an XEmbed tray when one runs and no other tray shows it; true when it
    // did.
    bool useXEmbedTray();

    static constexpr std::chrono::seconds xembedSearchInterval{3};

    AppDelegate& delegate_;
    platform::QtApplicationShell& windows_;
    bool headless_;
    std::unique_ptr<platform::StatusNotifierItem> item_;
    std::unique_ptr<QSystemTrayIcon> xembedIcon_;
    std::unique_ptr<QTimer> xembedSearch_;
    std::unique_ptr<platform::PortalDesktopLook> look_;
    std::unique_ptr<QObject> themeWatch_;
    std::unique_ptr<QWidget> popover_;
    PopoverPlacer* placer_ = nullptr;
    MenuBarContent* content_ = nullptr;
};

// The tray's images of the mark, one per size trays ask for: filled for the desktop's
// appearance (light on a dark desktop, dark on a light one) and ringed in the opposite tone, so
// that the mark shows on a panel of either kind.
QList<QImage> trayImages(platform::Appearance appearance);

// The mark as a themed symbolic icon, where it is installed: its name and the folder to look
// in besides the desktop's themes (empty when it is installed in a theme folder); none when it
// is not installed.
struct TrayIconName {
    QString name;
    QString themePath;
};
std::optional<TrayIconName> trayIconName(const std::filesystem::path& resourcesFolder,
                                         const char* dataDirectories, const char* dataHome);

// Without a screen nobody can press Start: the host starts serving tablets at launch and logs
// where it listens. A start that fails (the port taken by another host of the user, a folder
// refused since the launch) would leave a host that serves nothing and that nobody sees: it
// logs why and calls `cannotServe`, which ends the host.
void serveWithoutScreen(AppDelegate& delegate, std::function<void()> cannotServe);

} // namespace orvane
