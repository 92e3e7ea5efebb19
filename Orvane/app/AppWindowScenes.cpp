#include "Orvane/app/AppWindowScenes.hpp"

#include "Orvane/app/MainWindowScene.hpp"
#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-main/MenuBarContent.hpp"
#include "Orvane/ui-main/OrvaneMark.hpp"
#include "Platform/system/Log.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QHideEvent>
#include <QPalette>
#include <QScreen>
#include <QShowEvent>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

namespace orvane {

void registerAppWindowScenes(platform::QtApplicationShell& windows, AppDelegate& delegate) {
    // Every window, dialog and sheet carries the mark, as the desktop's entry for it does.
    QApplication::setWindowIcon(OrvaneMark::applicationIcon());
    // Window frames are kept in the standard user defaults under their window's id.
    windows.setFrameDefaults(&delegate.environment().defaults);
    windows.registerScene("main", [&delegate] { return makeMainWindow(delegate); });
    windows.registerScene("display-settings",
                          [&delegate] { return makeDisplaySettingsWindow(delegate); });
}

AppTray::AppTray(AppDelegate& delegate, platform::QtApplicationShell& windows, bool headless)
    : delegate_(delegate)
    , windows_(windows)
    , headless_(headless) {}

AppTray::~AppTray() = default;

QWidget& AppTray::makePopover() {
    if (!popover_) {
        popover_ = std::make_unique<QWidget>(nullptr, Qt::Popup | Qt::FramelessWindowHint);
        popover_->setObjectName(QStringLiteral("popover"));
        popover_->setWindowTitle(QStringLiteral("Orvane status"));
        auto* layout = new QVBoxLayout(popover_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        content_ = new MenuBarContent(delegate_.hostState(), delegate_.mainWindowPresenter(),
                                      delegate_.videoStreamServer()->trustedStore(),
                                      delegate_.displaySettingsEntry(),
                                      delegate_.environment().shell, popover_.get());
        layout->addWidget(content_);
        placer_ = new PopoverPlacer(*popover_);
    }
    return *popover_;
}

void AppTray::togglePopover() {
    QWidget& popover = makePopover();
    if (popover.isVisible()) {
        popover.hide();
        return;
    }
    // Placed at the size it shows with; the placer keeps it on screen when it grows.
    content_->prepareToShow();
    popover.adjustSize();
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(pointer);
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    const QRect available = screen != nullptr ? screen->availableGeometry() : QRect();
    const QRect item = icon_ ? icon_->geometry() : QRect();
    placer_->place(item, pointer, available);
    popover.show();
    popover.raise();
    popover.activateWindow();
    platform::Logger("OrvaneApp").info("popover shown");
}

void AppTray::show() {
    const platform::Logger log("OrvaneApp");
    if (!headless_ && QSystemTrayIcon::isSystemTrayAvailable()) {
        icon_ = std::make_unique<QSystemTrayIcon>();
        // The template mark, tinted as the desktop draws its text.
        icon_->setIcon(
            OrvaneMark::trayIcon(QGuiApplication::palette().color(QPalette::WindowText)));
        icon_->setToolTip(QStringLiteral("Orvane"));
        QObject::connect(icon_.get(), &QSystemTrayIcon::activated,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger ||
                                 reason == QSystemTrayIcon::DoubleClick) {
                                 togglePopover();
                             }
                         });
        icon_->show();
    } else if (!headless_) {
        log.notice("no tray on this desktop: Orvane opens its window instead");
    }
    installOpeners();
}

void AppTray::installOpeners() {
    platform::QtApplicationShell& windows = windows_;
    installWindowOpeners([&windows](std::string_view id) { windows.openWindow(id); },
                         delegate_.mainWindowPresenter().windowPresenter(),
                         delegate_.displaySettingsPresenter());
}

void serveWithoutScreen(AppDelegate& delegate) {
    const platform::Logger log("OrvaneApp");
    const auto model = delegate.hostState();
    const auto server = delegate.videoStreamServer();
    const std::uint16_t readinessPort = delegate.environment().readinessPort;
    const std::weak_ptr<HostStateModel> weakModel = model;
    const std::weak_ptr<VideoStreamServer> weakServer = server;
    model->addObserver([weakModel, weakServer, readinessPort, log](HostStateProperty property) {
        const auto model = weakModel.lock();
        const auto server = weakServer.lock();
        if (property != HostStateProperty::encoding || !model || !server) {
            return;
        }
        if (model->encoding() && server->listener()) {
            log.notice("serving tablets on TCP port %{public}d (TLS); USB readiness on port "
                       "%{public}d",
                       static_cast<int>(server->listener()->port()),
                       static_cast<int>(readinessPort));
        }
    });
    model->start();
}

} // namespace orvane
