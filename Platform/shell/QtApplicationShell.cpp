#include "Platform/shell/QtApplicationShell.hpp"

#include "Platform/shell/SystemSettingsLinks.hpp"
#include "Platform/system/Log.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QUrl>
#include <QWidget>
#include <optional>

namespace orvane::platform {
namespace {

const Logger log{"Shell"};

// A settings pane opens in the desktop's own settings program, started directly with its
// arguments; the link itself never reaches a shell or a URL handler.
bool openSettingsLink(const std::string& url) {
    for (const auto& candidate : settingsProgramsFor(url)) {
        const QString path =
            QStandardPaths::findExecutable(QString::fromStdString(candidate.program));
        if (path.isEmpty()) {
            continue;
        }
        QStringList arguments;
        for (const auto& argument : candidate.arguments) {
            arguments << QString::fromStdString(argument);
        }
        if (QProcess::startDetached(path, arguments)) {
            return true;
        }
    }
    log.notice("no settings program on this desktop opens %{public}s", url);
    return false;
}

// Keeps a window's frame in the user defaults as "x y width height" whenever it moves or
// changes size.
class FrameKeeper : public QObject {
public:
    static constexpr const char* name = "orvaneFrameKeeper";

    FrameKeeper(QWidget* window, UserDefaults& defaults, std::string key)
        : QObject(window)
        , defaults_(defaults)
        , key_(std::move(key)) {
        setObjectName(QString::fromLatin1(name));
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize) {
            auto* window = static_cast<QWidget*>(watched);
            if (window->isVisible() && !window->isMinimized()) {
                const QRect frame = window->geometry();
                defaults_.setString(key_, QStringLiteral("%1 %2 %3 %4")
                                              .arg(frame.x())
                                              .arg(frame.y())
                                              .arg(frame.width())
                                              .arg(frame.height())
                                              .toStdString());
            }
        }
        return false;
    }

private:
    UserDefaults& defaults_;
    std::string key_;
};

std::optional<QRect> storedFrame(const UserDefaults& defaults, const std::string& key) {
    const auto text = defaults.string(key);
    if (!text) {
        return std::nullopt;
    }
    const QStringList parts = QString::fromStdString(*text).split(QLatin1Char(' '));
    if (parts.size() != 4) {
        return std::nullopt;
    }
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts[i].toInt(&ok);
        if (!ok) {
            return std::nullopt;
        }
    }
    const QRect frame(values[0], values[1], values[2], values[3]);
    if (frame.width() <= 0 || frame.height() <= 0) {
        return std::nullopt;
    }
    // A frame kept on a screen that is gone is not restored: the window would open out of
    // sight.
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (screen->availableGeometry().intersects(frame)) {
            return frame;
        }
    }
    return std::nullopt;
}

} // namespace

QtApplicationShell::QtApplicationShell() {
    // Closing the last window leaves the application running in the menu bar.
    QApplication::setQuitOnLastWindowClosed(false);
}

QtApplicationShell::~QtApplicationShell() = default;

void QtApplicationShell::registerScene(std::string id, std::function<QWidget*()> make) {
    scenes_[std::move(id)] = std::move(make);
}

QWidget* QtApplicationShell::findWindow(std::string_view id) const {
    const QString name = QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size()));
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name) {
            return widget;
        }
    }
    return nullptr;
}

void QtApplicationShell::activate() {
    if (QWidget* window = QApplication::activeWindow()) {
        window->raise();
        return;
    }
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->isWindow()) {
            widget->raise();
            widget->activateWindow();
            return;
        }
    }
}

bool QtApplicationShell::isActive() const {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void QtApplicationShell::openWindow(std::string_view id) {
    QWidget* window = findWindow(id);
    if (!window) {
        auto scene = scenes_.find(id);
        if (scene == scenes_.end() || !scene->second) {
            return;
        }
        window = scene->second();
        if (!window) {
            return;
        }
        window->setObjectName(QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size())));
        made_.emplace_back(window);
        // Kept for the next open: the scene's state lives in its models, not in the window.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
    }
    window->show();
}

void QtApplicationShell::deleteWindows() {
    for (auto& window : made_) {
        delete window.data();
    }
    made_.clear();
}

std::string QtApplicationShell::frameKey(std::string_view id) {
    return "windowFrame." + std::string(id);
}

void QtApplicationShell::autosaveFrame(QWidget* window, std::string_view id) {
    if (!frameDefaults_ || window->findChild<QObject*>(QString::fromLatin1(FrameKeeper::name),
                                                       Qt::FindDirectChildrenOnly)) {
        return;
    }
    const std::string key = frameKey(id);
    if (const auto frame = storedFrame(*frameDefaults_, key)) {
        window->setGeometry(*frame);
    }
    new FrameKeeper(window, *frameDefaults_, key);
}

bool QtApplicationShell::bringWindowForward(std::string_view id) {
    QWidget* window = findWindow(id);
    if (!window) {
        return false;
    }
    autosaveFrame(window, id);
    if (window->isMinimized()) {
        window->showNormal();
    } else {
        window->show();
    }
    window->raise();
    window->activateWindow();
    return true;
}

bool QtApplicationShell::openUrl(const std::string& url) {
    if (isSystemSettingsLink(url)) {
        return openSettingsLink(url);
    }
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

int QtApplicationShell::runModalAlert(const ModalAlert& alert) {
    QMessageBox box;
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowTitle(QStringLiteral("Orvane"));
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(alert.messageText));
    box.setInformativeText(QString::fromStdString(alert.informativeText));
    std::vector<QAbstractButton*> buttons;
    for (const auto& title : alert.buttons) {
        // One role for all keeps the buttons in the order given.
        buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::ActionRole));
    }
    if (!buttons.empty()) {
        box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    }
    // The texts may carry a peer's words: every label shows them literally, never as rich text
    // with links to follow.
    for (QLabel* label : box.findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (buttons[i] == clicked) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void QtApplicationShell::terminate() {
    QCoreApplication::quit();
}

} // namespace orvane::platform
