#pragma once

// The application's scenes on the desktop: the windows the presenters open by id, the tray item
// with its popover, and the host without a screen. Main thread only.

#include "Orvane/app/AppDelegate.hpp"
#include "Orvane/app/PopoverPlacement.hpp"
#include "Platform/shell/QtApplicationShell.hpp"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <memory>

class QSystemTrayIcon;
class QWidget;

namespace orvane {

class MenuBarContent;

// Registers the window scenes: "main", the main window, 800 × 520 at first, and
// "display-settings", sized to its content; each keeps its frame in the user defaults under its
// id.
void registerAppWindowScenes(platform::QtApplicationShell& windows, AppDelegate& delegate);

// The tray item. When it appears it hands the window-opening action to both presenters; with no
// tray (or no screen) the hand-over happens at once, so that a window asked for at launch opens.
class AppTray {
public:
    AppTray(AppDelegate& delegate, platform::QtApplicationShell& windows, bool headless);
    ~AppTray();
    AppTray(const AppTray&) = delete;
    AppTray& operator=(const AppTray&) = delete;

    void show();
    bool inTray() const { return icon_ != nullptr; }
    // Shows the popover under the item, or hides it when it shows.
    void togglePopover();
    QWidget* popover() const { return popover_.get(); }

private:
    void installOpeners();
    QWidget& makePopover();

    AppDelegate& delegate_;
    platform::QtApplicationShell& windows_;
    bool headless_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<QWidget> popover_;
    PopoverPlacer* placer_ = nullptr;
    MenuBarContent* content_ = nullptr;
};

// Without a screen nobody can press Start: the host starts serving tablets at launch and logs
// where it listens.
void serveWithoutScreen(AppDelegate& delegate);

} // namespace orvane
