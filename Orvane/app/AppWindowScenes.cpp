/*
 * Connects the application's state to the desktop: it registers the windows that are opened by id,
 * keeps an item with a popover in whichever kind of tray runs, and serves without any of this when
 * there is no screen. Showing the tray item sets up its callbacks and image first, then looks for
 * a tray, publishes whether one was found, and last hands the presenters the action that opens
 * windows. Later tray changes update that published state, and appearance changes redraw the
 * images. The callbacks hold the delegate, the shell or the tray object by plain reference or
 * pointer, so these must outlive them.
 */
#include "Orvane/app/AppWindowScenes.hpp"

#include "Orvane/app/MainWindowScene.hpp"
#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-main/MenuBarContent.hpp"
#include "Orvane/ui-main/OrvaneMark.hpp"
#include "Platform/system/Bundle.hpp"
#include "Platform/system/Log.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QEvent>
#include <QGuiApplication>
#include <QHideEvent>
#include <QIcon>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QShowEvent>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace orvane {

void registerAppWindowScenes(platform::QtApplicationShell& windows, AppDelegate& delegate) {
    // Every window, dialog and sheet carries the mark, as the desktop's entry for it does.
    QApplication::setWindowIcon(OrvaneMark::applicationIcon());
    // Window frames are kept in the standard user defaults under their window's id.
    windows.setFrameDefaults(&delegate.environment().defaults);
    // The factories keep a reference to the delegate and use it whenever a window is made, not
    // just during this call.
    windows.registerScene("main", [&delegate] { return makeMainWindow(delegate); });
    windows.registerScene("display-settings",
                          [&delegate] { return makeDisplaySettingsWindow(delegate); });
}

// Nothing is made or shown here; that waits for show(), so updateImage and inTray have to cope
// with null members.
AppTray::AppTray(AppDelegate& delegate, platform::QtApplicationShell& windows, bool headless)
    : delegate_(delegate)
    , windows_(windows)
    , headless_(headless) {}

// Defined here because the header only forward-declares some of the types held by unique_ptr, and
// deleting them needs their full definitions.
AppTray::~AppTray() = default;

// The popover is built at the first use and kept, so later calls return the same widget with its
// content. The video stream server must exist by then, since its trusted store is passed on.
QWidget& AppTray::makePopover() {
    if (!popover_) {
        popover_ = std::make_unique<QWidget>(nullptr, Qt::Popup | Qt::FramelessWindowHint);
        popover_->setObjectName(QStringLiteral("popover"));
        popover_->setWindowTitle(QStringLiteral("Orvane status"));
        auto* layout = new QVBoxLayout(popover_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The popover takes its size from the layout's size hint and follows it when the content
        // grows or shrinks; the user cannot resize it.
        layout->setSizeConstraint(QLayout::SetFixedSize);
        // The popover is the parent and deletes the content with itself, so content_ is a plain
        // pointer that stays valid as long as popover_ does.
        content_ = new MenuBarContent(delegate_.hostState(), delegate_.mainWindowPresenter(),
                                      delegate_.videoStreamServer()->trustedStore(),
                                      delegate_.displaySettingsEntry(),
                                      delegate_.environment().shell, popover_.get());
        layout->addWidget(content_);
        placer_ = new PopoverPlacer(*popover_);
    }
    return *popover_;
}

void AppTray::togglePopover(QPoint at) {
    QWidget& popover = makePopover();
    if (popover.isVisible()) {
        popover.hide();
        return;
    }
    // Placed at the size it shows with; the placer keeps it on screen when it grows.
    content_->prepareToShow();
    // The content is prepared before this, so the size measured here is that of what will be
    // shown. Placing needs the final size, hence the order of content, size, place and show.
    popover.adjustSize();
    const QPoint pointer = QCursor::pos();
    // A null point means that no place was given, and the pointer's position then picks the
    // screen. A point outside every screen gives no screen, so the primary one stands in, and with
    // no screen at all the available area is empty.
    QScreen* screen = QGuiApplication::screenAt(at.isNull() ? pointer : at);
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    const QRect available = screen != nullptr ? screen->availableGeometry() : QRect();
    QRect item = xembedIcon_ ? xembedIcon_->geometry() : QRect();
    if (!at.isNull()) {
        // Where the tray was clicked stands for the item.
        item = QRect(at, QSize(1, 1));
    }
    placer_->place(item, pointer, available);
    popover.show();
    popover.raise();
    popover.activateWindow();
    platform::Logger("OrvaneApp").info("popover shown");
}

// The XEmbed icon is made only when such a tray is available and dropped once the newer kind shows
// the item, so its mere existence counts as being shown.
bool AppTray::inTray() const {
    return (item_ && item_->inTray()) || xembedIcon_ != nullptr;
}

QList<QImage> trayImages(platform::Appearance appearance) {
    const bool dark = appearance == platform::Appearance::dark;
    const QColor fill = dark ? QColor(0xF5, 0xF5, 0xF7) : QColor(0x1D, 0x1D, 0x1F);
    const QColor ring = dark ? QColor(0, 0, 0, 150) : QColor(255, 255, 255, 170);
    QList<QImage> images;
    for (const int pixels : {16, 22, 24, 32, 48, 64}) {
        // Each size drawn for its own pixels, so small icons stay crisp.
        QImage mask = OrvaneMark::menuBarTemplateImage(pixels / 2.0);
        // With a ratio of 1 the painter's coordinates are the image's own pixels, so the ring's
        // offsets and the fill's rectangle below need no scaling.
        mask.setDevicePixelRatio(1.0);
        mask = mask.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const auto tintedAs = [&mask](const QColor& colour) {
            QImage image = mask;
            QPainter painter(&image);
            // SourceIn keeps the mask's alpha and replaces its colour. Where the mask is opaque,
            // the ring's alpha of 150 stays 150, and where it is clear nothing is painted.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(image.rect(), colour);
            return image;
        };
        QImage image(mask.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        // The ring: the mark in the opposite tone, shifted a pixel each way, under the mark.
        const QImage under = tintedAs(ring);
        // The sizes 16, 22 and 24 get a ring of one pixel, and 32, 48 and 64 one of two, so that
        // it stays visible on larger icons.
        const int step = pixels >= 32 ? 2 : 1;
        for (const QPoint offset :
             {QPoint(-step, 0), QPoint(step, 0), QPoint(0, -step), QPoint(0, step)}) {
            painter.drawImage(offset, under);
        }
        painter.drawImage(QPoint(0, 0), tintedAs(fill));
        painter.end();
        images << image;
    }
    return images;
}

// The user's data folder is searched first, then the system's data directories, and the resources
// folder last. A hit in a theme folder leaves themePath empty, while a resources folder of
// /opt/app gives /opt/app/icons.
std::optional<TrayIconName> trayIconName(const std::filesystem::path& resourcesFolder,
                                         const char* dataDirectories, const char* dataHome) {
    const std::filesystem::path icon = "icons/hicolor/scalable/apps/orvane-symbolic.svg";
    const auto exists = [](const std::filesystem::path& path) {
        // The overload with an error code does not throw, so a folder that cannot be read counts
        // as one without the icon.
        std::error_code error;
        return std::filesystem::is_regular_file(path, error);
    };
    // Where the desktop's themes are: there the tray finds the icon by its name alone.
    std::vector<std::filesystem::path> themeRoots;
    if (dataHome != nullptr && dataHome[0] == '/') {
        themeRoots.emplace_back(dataHome);
    }
    const std::string directories = dataDirectories != nullptr && dataDirectories[0] != '\0'
                                        ? dataDirectories
                                        : "/usr/local/share:/usr/share";
    std::size_t begin = 0;
    // For "/a:/b" the first pass takes "/a" and sets begin to 3. The second finds no colon, takes
    // "/b" up to the size of 5, and sets begin to 6, which ends the loop. Empty and relative
    // entries are skipped.
    while (begin <= directories.size()) {
        const auto end = std::min(directories.find(':', begin), directories.size());
        const std::string folder = directories.substr(begin, end - begin);
        if (!folder.empty() && folder.front() == '/') {
            themeRoots.emplace_back(folder);
        }
        begin = end + 1;
    }
    for (const auto& root : themeRoots) {
        if (exists(root / icon)) {
            return TrayIconName{QStringLiteral("orvane-symbolic"), {}};
        }
    }
    // A program that is not installed carries the icon in its resources folder.
    if (!resourcesFolder.empty() && exists(resourcesFolder / icon)) {
        return TrayIconName{QStringLiteral("orvane-symbolic"),
                            QString::fromStdString((resourcesFolder / "icons").string())};
    }
    return std::nullopt;
}

void AppTray::updateImage() {
    // Dark is assumed until the desktop's look has been made.
    const platform::Appearance appearance =
        look_ ? look_->appearance() : platform::Appearance::dark;
    const QList<QImage> images = trayImages(appearance);
    if (item_) {
        const char* dataHome = std::getenv("XDG_DATA_HOME");
        // Declared outside the branch because dataHome may point into this string, which must live
        // until trayIconName has returned.
        std::string defaultDataHome;
        if (dataHome == nullptr || dataHome[0] != '/') {
            const char* home = std::getenv("HOME");
            defaultDataHome = home != nullptr ? std::string(home) + "/.local/share" : "";
            dataHome = defaultDataHome.c_str();
        }
        // The lookup runs at every update, so an icon installed while the host runs is found at
        // the next change of appearance. The drawn images are passed along in either case.
        const auto named = trayIconName(platform::Bundle::main().resourcesFolder(),
                                        std::getenv("XDG_DATA_DIRS"), dataHome);
        item_->setIcon(named ? named->name : QString(), named ? named->themePath : QString(),
                       images);
    }
    if (xembedIcon_) {
        QIcon icon;
        for (const QImage& image : images) {
            icon.addPixmap(QPixmap::fromImage(image));
        }
        xembedIcon_->setIcon(icon);
    }
}

bool AppTray::useXEmbedTray() {
    // True is returned only when this call made the icon. An icon already there, or an item shown
    // by the newer protocol, gives false, so the caller does not announce a change that did not
    // happen.
    if (xembedIcon_ || (item_ && item_->inTray()) || !QSystemTrayIcon::isSystemTrayAvailable()) {
        return false;
    }
    xembedIcon_ = std::make_unique<QSystemTrayIcon>();
    xembedIcon_->setToolTip(QStringLiteral("Orvane"));
    QObject::connect(xembedIcon_.get(), &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // Other reasons, such as a middle click or a request for a context menu,
                         // do nothing. No point is passed, so the popover is placed by the icon's
                         // own geometry.
                         if (reason == QSystemTrayIcon::Trigger ||
                             reason == QSystemTrayIcon::DoubleClick) {
                             togglePopover();
                         }
                     });
    // The icon gets its image before it is shown, since a system tray icon without one has nothing
    // to display.
    updateImage();
    xembedIcon_->show();
    platform::Logger("OrvaneApp").notice("an XEmbed tray shows the item");
    return true;
}

void AppTray::trayChanged() {
    // An item shown by a tray of the newer protocol replaces the XEmbed icon.
    if (item_ && item_->inTray() && xembedIcon_) {
        // Both kinds of icon would otherwise stand side by side. inTray() stays true through the
        // swap, because the item is already in its tray.
        xembedIcon_.reset();
    }
    delegate_.openAppWindows().inTray.set(inTray());
}

namespace {

// Runs `changed` when the desktop's palette or theme changes (where no settings portal tells).
class ThemeWatch final : public QObject {
public:
    explicit ThemeWatch(std::function<void()> changed)
        : changed_(std::move(changed)) {
        // A filter on the application object sees the events of the application's other objects
        // too, hence the check of the watched object below. Qt removes the filter when this object
        // is destroyed.
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == QCoreApplication::instance() &&
            (event->type() == QEvent::ApplicationPaletteChange ||
             event->type() == QEvent::ThemeChange)) {
            changed_();
        }
        // False lets the event go on to its normal receiver; this class only listens.
        return false;
    }

private:
    std::function<void()> changed_;
};

} // namespace

void AppTray::show() {
    const platform::Logger log("OrvaneApp");
    // Without a screen no item, timer or look is made, but the presenters still get their opener.
    if (headless_) {
        installOpeners();
        return;
    }
    look_ = std::make_unique<platform::PortalDesktopLook>();
    item_ = std::make_unique<platform::StatusNotifierItem>(QDBusConnection::sessionBus(),
                                                           QStringLiteral("Orvane"));
    // The callbacks are set before the item is shown, so a tray that takes it at once is not
    // missed.
    item_->onActivate = [this](QPoint at) { togglePopover(at); };
    item_->onTrayChanged = [this](bool) { trayChanged(); };
    updateImage();
    // The mark follows the desktop's appearance, from the portal or the palette.
    look_->addObserver([this] { updateImage(); });
    themeWatch_ = std::make_unique<ThemeWatch>([this] { updateImage(); });
    item_->show();
    // The result can be ignored here because the tray state is published below in any case. An
    // item that has not been taken yet lets the XEmbed icon appear first, and trayChanged removes
    // it later.
    useXEmbedTray();
    // An XEmbed tray announces itself on the X server only: it is looked for again while no
    // tray shows the item.
    xembedSearch_ = std::make_unique<QTimer>();
    xembedSearch_->setInterval(xembedSearchInterval);
    QObject::connect(xembedSearch_.get(), &QTimer::timeout, [this] {
        // The timer keeps running after a tray is found, and its ticks then do nothing. If the
        // tray of the newer protocol goes away, a later tick can move the item to an XEmbed one.
        if (!inTray() && useXEmbedTray()) {
            trayChanged();
        }
    });
    xembedSearch_->start();
    if (!inTray()) {
        log.notice("no tray on this desktop yet: Orvane opens its window, and its item shows "
                   "when a tray comes");
    }
    // The state is set before the openers are installed, because installing them can open a window
    // at once, and that window should find the right state.
    delegate_.openAppWindows().inTray.set(inTray());
    installOpeners();
}

void AppTray::installOpeners() {
    // The lambda captures the shell and not this object, so the opener it hands over does not
    // depend on the tray object's lifetime.
    platform::QtApplicationShell& windows = windows_;
    installWindowOpeners([&windows](std::string_view id) { windows.openWindow(id); },
                         delegate_.mainWindowPresenter().windowPresenter(),
                         delegate_.displaySettingsPresenter());
}

void serveWithoutScreen(AppDelegate& delegate, std::function<void()> cannotServe) {
    const platform::Logger log("OrvaneApp");
    const auto model = delegate.hostState();
    const auto server = delegate.videoStreamServer();
    const std::uint16_t readinessPort = delegate.environment().readinessPort;
    // The observer is kept by the model, so a strong pointer in it would make the model keep
    // itself alive.
    const std::weak_ptr<HostStateModel> weakModel = model;
    const std::weak_ptr<VideoStreamServer> weakServer = server;
    // The flag is shared because the lambda's captures are const when it runs, and copies of the
    // observer must see the same value.
    auto startEnded = std::make_shared<bool>(false);
    model->addObserver([weakModel, weakServer, readinessPort, log, startEnded,
                        cannotServe = std::move(cannotServe)](HostStateProperty property) {
        const auto model = weakModel.lock();
        const auto server = weakServer.lock();
        if (!model || !server) {
            return;
        }
        // The start has ended, with the error it failed with if it failed (what the model
        // shows of the encoder is read again only after this): failed, nothing serves, and
        // nobody can press Start again.
        if (property == HostStateProperty::busy && !model->busy() && !*startEnded) {
            *startEnded = true;
            if (model->errorMessage()) {
                log.error("no tablet can be served: %{public}s; ending", *model->errorMessage());
                if (cannotServe) {
                    cannotServe();
                }
            }
            return;
        }
        if (property != HostStateProperty::encoding) {
            return;
        }
        // The port is read from the listener, so there must be one. The line is logged again each
        // time encoding is reported as on, as after a restart.
        if (model->encoding() && server->listener()) {
            log.notice("serving tablets on TCP port %{public}d (TLS); USB readiness on port "
                       "%{public}d",
                       static_cast<int>(server->listener()->port()),
                       static_cast<int>(readinessPort));
        }
    });
    // The start comes after the observer is added, so one that fails at once is still noticed.
    model->start();
}

} // namespace orvane
