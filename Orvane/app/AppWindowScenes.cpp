#include "Orvane/app/AppWindowScenes.hpp"

#include "Orvane/app/MainWindowScene.hpp"
#include "Platform/system/Log.hpp"

#include <QCloseEvent>
#include <QHideEvent>
#include <QShowEvent>
#include <QSystemTrayIcon>
#include <QWidget>

namespace orvane {

void registerAppWindowScenes(platform::QtApplicationShell& windows, AppDelegate& delegate) {
    // Window frames are kept in the standard user defaults under their window's id.
    windows.setFrameDefaults(&delegate.environment().defaults);
    windows.registerScene("main", [&delegate] { return makeMainWindow(delegate); });
}

AppTray::AppTray(AppDelegate& delegate, platform::QtApplicationShell& windows, bool headless)
    : delegate_(delegate)
    , windows_(windows)
    , headless_(headless) {}

AppTray::~AppTray() = default;

void AppTray::show() {
    const platform::Logger log("OrvaneApp");
    if (!headless_ && QSystemTrayIcon::isSystemTrayAvailable()) {
        icon_ = std::make_unique<QSystemTrayIcon>();
        icon_->setToolTip(QStringLiteral("Orvane"));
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
