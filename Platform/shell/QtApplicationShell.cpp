#include "Platform/shell/QtApplicationShell.hpp"

#include "Platform/shell/SystemSettingsLinks.hpp"
#include "Platform/shell/WindowFrames.hpp"
#include "Platform/system/Log.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <QWindow>
#include <cctype>
#include <functional>
#include <optional>

namespace orvane::platform {
namespace {

const Logger log{"Shell"};

// A settings pane opens in the desktop's own settings program, started directly with its
// arguments; the link itself never reaches a shell or a URL handler.
bool openSettingsLink(const std::string& url) {
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    for (const auto& candidate : settingsProgramsFor(url, desktop.toStdString())) {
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

// Beside a kept frame: whether the window was maximised (absent: it was not).
std::string maximisedKey(const std::string& frameKey) {
    return frameKey + ".maximized";
}

// What the window manager puts around the window, as far as it is known yet.
QMargins decorationsOf(const QWidget& window) {
    const QWindow* handle = window.windowHandle();
    const QMargins known = handle != nullptr ? handle->frameMargins() : QMargins();
    return known.isNull() ? assumedDecorations : known;
}

// Keeps a window's frame in the user defaults, against its screen (WindowFrames), whenever it
// moves, changes size or is maximised: its normal frame, and beside it whether it is maximised.
// A maximised window that goes to another screen (its display taken away) takes its normal
// frame along, so that it is not left where no screen shows it once the window is no longer
// maximised: the window manager keeps that frame for it, so the window is un-maximised to it and
// maximised again.
class FrameKeeper : public QObject {
public:
    static constexpr const char* name = "orvaneFrameKeeper";

    FrameKeeper(QWidget* window, UserDefaults& defaults, std::string key)
        : QObject(window)
        , window_(window)
        , defaults_(defaults)
        , key_(std::move(key)) {
        setObjectName(QString::fromLatin1(name));
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_ ||
            (event->type() != QEvent::Move && event->type() != QEvent::Resize &&
             event->type() != QEvent::WindowStateChange)) {
            return false;
        }
        if (!window_->isVisible() || window_->isMinimized()) {
            return false;
        }
        const bool maximised = window_->isMaximized();
        const QRect normal =
            maximised || window_->isFullScreen() ? window_->normalGeometry() : window_->geometry();
        if (normal.isValid()) {
            defaults_.setString(key_, windowFrameText(normal, currentScreens()).toStdString());
        }
        if (defaults_.boolean(maximisedKey(key_)) != maximised) {
            defaults_.setBool(maximisedKey(key_), maximised);
        }
        if (maximised) {
            followWhileMaximised();
        } else {
            offset_.reset();
            // Un-maximised before the change had settled: the window manager put it back where
            // it was left.
            if (stray_ && window_->geometry() == stray_->from) {
                const QRect to = stray_->to;
                stray_.reset();
                log.info("a window un-maximised where no screen shows it comes to %{public}d,"
                         "%{public}d",
                         to.x(), to.y());
                window_->setGeometry(to);
            }
        }
        return false;
    }

private:
    // Where the normal frame belongs beside the maximised window now; none while it is where it
    // belongs, which is then where it lies from the maximised window.
    std::optional<QRect> strayNormalFrame() {
        const QRect maximised = window_->geometry();
        const QRect normal = window_->normalGeometry();
        const auto screens = currentScreens();
        // On its way between screens (its size changed, its place not yet): nothing to go by.
        if (!normal.isValid() || screenUnder(maximised, screens) == nullptr) {
            return std::nullopt;
        }
        const QRect wanted =
            normalFrameBeside(maximised, normal, offset_, screens, decorationsOf(*window_));
        if (wanted == normal) {
            offset_ = normal.topLeft() - maximised.topLeft();
            return std::nullopt;
        }
        return wanted;
    }

    void followWhileMaximised() {
        const auto wanted = strayNormalFrame();
        if (!wanted) {
            stray_.reset();
            return;
        }
        stray_ = Stray{window_->normalGeometry(), *wanted};
        if (settling_) {
            return;
        }
        // Once the window manager's moves of the change have come in.
        settling_ = true;
        QTimer::singleShot(100, this, [this] {
            settling_ = false;
            if (!window_->isVisible() || !window_->isMaximized()) {
                return;
            }
            if (const auto wanted = strayNormalFrame()) {
                log.info("a maximised window takes its normal frame along to %{public}d,%{public}d",
                         wanted->x(), wanted->y());
                offset_.reset();
                stray_.reset();
                // Setting the frame of a maximised window un-maximises it to that frame.
                window_->setGeometry(*wanted);
                window_->setWindowState(window_->windowState() | Qt::WindowMaximized);
            }
        });
    }

    QWidget* window_;
    UserDefaults& defaults_;
    std::string key_;
    // Where the normal frame lay from the maximised window's corner, while it lay beside it.
    std::optional<QPoint> offset_;
    // A normal frame left behind while maximised, and where it belongs.
    struct Stray {
        QRect from;
        QRect to;
    };
    std::optional<Stray> stray_;
    bool settling_ = false;
};

std::optional<QRect> storedFrame(const UserDefaults& defaults, const std::string& key,
                                 const QWidget& window) {
    const auto text = defaults.string(key);
    if (!text) {
        return std::nullopt;
    }
    return windowFrameFromText(QString::fromStdString(*text), currentScreens(),
                               decorationsOf(window));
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
        // An alert that came up unasked is focused by the user only.
        if (widget->isVisible() && widget->isWindow() &&
            !widget->testAttribute(Qt::WA_ShowWithoutActivating)) {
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

std::string QtApplicationShell::maximisedFrameKey(std::string_view id) {
    return maximisedKey(frameKey(id));
}

void QtApplicationShell::autosaveFrame(QWidget* window, std::string_view id) {
    if (!frameDefaults_) {
        return;
    }
    const std::string key = frameKey(id);
    const bool kept = window->findChild<QObject*>(QString::fromLatin1(FrameKeeper::name),
                                                  Qt::FindDirectChildrenOnly) != nullptr;
    // Also when a closed window opens again: where it was then may since show another screen.
    if (!kept || !window->isVisible()) {
        if (const auto frame = storedFrame(*frameDefaults_, key, *window)) {
            window->setGeometry(*frame);
            if (frameDefaults_->boolean(maximisedKey(key))) {
                window->setWindowState(window->windowState() | Qt::WindowMaximized);
            }
        }
    }
    if (!kept) {
        new FrameKeeper(window, *frameDefaults_, key);
    }
}

bool QtApplicationShell::bringWindowForward(std::string_view id) {
    QWidget* window = findWindow(id);
    if (!window) {
        return false;
    }
    autosaveFrame(window, id);
    // Out of the task bar as it was: a window minimised while maximised comes back maximised.
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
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

struct QtApplicationShell::RunningAlert {
    QMessageBox* box = nullptr;
    std::optional<int> endedWith;
};

namespace {

constexpr const char* alertButtonIndex = "orvaneAlertButton";

// Keeps keys and pointer presses from an alert until it has had its guard without one: a Return
// typed, a key held or a click made for another window just as the alert comes up, or for the
// alert another has just given its place to, must not press one of its buttons. The quiet time
// runs from the alert's first paint after it shows (a window shows only once the display server
// maps it) and starts again with every key or press held back; for keys also when the alert
// becomes the active window, since the keyboard may have come to it under the user's typing.
// Presses are located: one aimed at the alert once it has been quiet is the user's, and it may
// be the very press that makes the alert active.
// Keys also come to it when the user has not turned to it at all: on X with the focus following
// the pointer (PointerRoot, or a window manager that focuses what the pointer rests on), typing
// meant for the window under it goes on into the alert, with pauses longer than any quiet time.
// So until a press of the user's inside it, no key reaches its buttons (Return, Space and Tab
// would press or reach one) and each key it gets starts the quiet time again; only Alt with a
// button's access key, which typing text never produces, answers it from the keyboard.
class InputGuard final : public QObject {
public:
    InputGuard(QMessageBox& alert, const ModalAlert& asked,
               const std::function<std::chrono::steady_clock::time_point()>& now)
        : alert_(alert)
        , guard_(asked.inputGuard)
        , accessKeys_(asked.accessKeys)
        , now_(now) {
        if (guard_.count() > 0) {
            QCoreApplication::instance()->installEventFilter(this);
        }
    }
    ~InputGuard() override { QCoreApplication::instance()->removeEventFilter(this); }
    InputGuard(const InputGuard&) = delete;
    InputGuard& operator=(const InputGuard&) = delete;

    bool eventFilter(QObject* object, QEvent* event) override {
        if (object == &alert_) {
            switch (event->type()) {
            case QEvent::Show:
                quietSince_.reset();
                return false;
            case QEvent::Paint:
                if (!quietSince_) {
                    quietSince_ = now_();
                }
                return false;
            case QEvent::WindowActivate:
                keysQuietSince_ = now_();
                return false;
            default:
                break;
            }
        }
        bool isKey = false;
        bool isPress = false;
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
            isKey = true;
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
            isPress = true;
            break;
        case QEvent::MouseButtonRelease:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletRelease:
            break;
        default:
            return false;
        }
        auto* widget = qobject_cast<QWidget*>(object);
        if (widget == nullptr || (widget != &alert_ && !alert_.isAncestorOf(widget))) {
            return false;
        }
        // Not yet painted: the user cannot have seen it, and its quiet time starts at the paint.
        if (!quietSince_) {
            return true;
        }
        const auto now = now_();
        const bool quiet = now - *quietSince_ >= guard_ &&
                           !(isKey && keysQuietSince_ && now - *keysQuietSince_ < guard_);
        if (!isKey) {
            if (!quiet) {
                quietSince_ = now;
                return true;
            }
            turnedTo_ = turnedTo_ || isPress;
            return false;
        }

        // A key press or release, or its shortcut forms (these come just before the press they
        // stand for, and leave the time alone so that the press itself is judged).
        const auto& key = static_cast<const QKeyEvent&>(*event);
        const bool typed = (event->type() == QEvent::KeyPress ||
                            event->type() == QEvent::KeyRelease) &&
                           !isModifierKey(key.key());
        if (event->type() == QEvent::KeyPress) {
            if (QAbstractButton* button = accessKeyButton(key)) {
                if (quiet) {
                    button->click();
                } else {
                    quietSince_ = now;
                }
                return true;
            }
        }
        if (turnedTo_ && quiet) {
            return false;
        }
        if (typed) {
            quietSince_ = now;
        }
        return true;
    }

private:
    static bool isModifierKey(int key) {
        switch (key) {
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
            return true;
        default:
            return false;
        }
    }

    // The button whose access key this is: Alt and the letter, no other modifier.
    QAbstractButton* accessKeyButton(const QKeyEvent& key) const {
        if ((key.modifiers() & ~Qt::KeypadModifier) != Qt::AltModifier ||
            key.key() < Qt::Key_A || key.key() > Qt::Key_Z) {
            return nullptr;
        }
        const char letter = static_cast<char>('A' + (key.key() - Qt::Key_A));
        for (std::size_t i = 0; i < accessKeys_.size(); ++i) {
            const char accessKey = accessKeys_[i];
            if (accessKey == 0 ||
                std::toupper(static_cast<unsigned char>(accessKey)) != letter) {
                continue;
            }
            for (QAbstractButton* button : alert_.findChildren<QAbstractButton*>()) {
                const QVariant index = button->property(alertButtonIndex);
                if (index.isValid() && index.toInt() == static_cast<int>(i)) {
                    return button;
                }
            }
        }
        return nullptr;
    }

    QMessageBox& alert_;
    std::chrono::milliseconds guard_;
    std::vector<char> accessKeys_;
    const std::function<std::chrono::steady_clock::time_point()>& now_;
    // Since when no key or press has come (from the first paint); none before it.
    std::optional<std::chrono::steady_clock::time_point> quietSince_;
    // When the alert last became the active window.
    std::optional<std::chrono::steady_clock::time_point> keysQuietSince_;
    // The user has pressed the pointer inside it, after its quiet time: from then on keys are
    // theirs too.
    bool turnedTo_ = false;
};

// A button's title as Qt shows it, with `accessKey` (0 for none) underlined at its first
// occurrence; every ampersand of the title itself stays literal.
QString buttonTitle(const std::string& title, char accessKey) {
    QString shown = QString::fromStdString(title);
    shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
    if (accessKey != 0) {
        const qsizetype at = shown.indexOf(QLatin1Char(accessKey), 0, Qt::CaseInsensitive);
        if (at >= 0) {
            shown.insert(at, QLatin1Char('&'));
        }
    }
    return shown;
}

// The room a name has in an alert's text: it never needs more than one line of the label.
constexpr int alertNameRoom = 300;

// The informative text as markup: every character of it escaped, and the name, shortened in its
// middle to its room, set in bold so that where it begins and ends can be seen.
QString informativeMarkup(const ModalAlert& alert, const QFont& font) {
    const QString text = QString::fromStdString(alert.informativeText);
    const QString name = QString::fromStdString(alert.name);
    const qsizetype at = name.isEmpty() ? -1 : text.indexOf(name);
    if (at < 0) {
        return text.toHtmlEscaped();
    }
    QFont bold = font;
    bold.setBold(true);
    const QString shown = QFontMetrics(bold).elidedText(name, Qt::ElideMiddle, alertNameRoom);
    return text.left(at).toHtmlEscaped() + QStringLiteral("<b>") + shown.toHtmlEscaped() +
           QStringLiteral("</b>") + text.mid(at + name.size()).toHtmlEscaped();
}

} // namespace

std::unique_ptr<QMessageBox> makeAlertBox(const ModalAlert& alert) {
    auto box = std::make_unique<QMessageBox>();
    box->setIcon(QMessageBox::NoIcon);
    box->setWindowTitle(QStringLiteral("Orvane"));
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(alert.messageText));
    box->setInformativeText(QString::fromStdString(alert.informativeText));
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        // One role for all keeps the buttons in the order given.
        const char accessKey = i < alert.accessKeys.size() ? alert.accessKeys[i] : 0;
        QAbstractButton* button =
            box->addButton(buttonTitle(alert.buttons[i], accessKey), QMessageBox::ActionRole);
        // The underline only: the guard answers access keys itself, also while the alert is not
        // the active window, and the message box presses a button whose shortcut matches a plain
        // letter, which typing would hit.
        button->setShortcut(QKeySequence());
        button->setProperty(alertButtonIndex, static_cast<int>(i));
        if (i == 0) {
            box->setDefaultButton(static_cast<QPushButton*>(button));
        }
    }
    // The texts may carry a peer's words: every label shows them literally, never as rich text
    // with links to follow. Only the escaped markup made here sets the name apart.
    for (QLabel* label : box->findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (!alert.name.empty() &&
            label->objectName() == QLatin1String("qt_msgbox_informativelabel")) {
            label->setTextFormat(Qt::RichText);
            label->setText(informativeMarkup(alert, label->font()));
        }
    }
    // Modal to no window: while it waits, the tray's popover and the windows still answer (their
    // Quit among them), as the rest of the host keeps running. A modal window would also be made
    // the active one as it maps, whatever it asks for.
    box->setWindowModality(Qt::NonModal);
    if (alert.inputGuard.count() > 0) {
        // Comes up under the user's work without taking the keyboard (on X a user time of zero,
        // so that window managers do not focus it either); it takes keys once the user clicks
        // into it or focuses it.
        box->setAttribute(Qt::WA_ShowWithoutActivating);
    }
    return box;
}

int QtApplicationShell::runModalAlert(const ModalAlert& alert) {
    const auto box = makeAlertBox(alert);
    RunningAlert running{box.get(), std::nullopt};
    alerts_.push_back(&running);
    {
        const InputGuard guard(*box, alert, now_);
        // Not exec(): that makes the box modal to the whole application, and so the active
        // window as soon as it maps.
        QEventLoop loop;
        QObject::connect(box.get(), &QDialog::finished, &loop, &QEventLoop::quit);
        box->show();
        loop.exec(QEventLoop::DialogExec);
    }
    std::erase(alerts_, &running);
    if (running.endedWith) {
        return *running.endedWith;
    }
    const QAbstractButton* clicked = box->clickedButton();
    return clicked != nullptr ? clicked->property(alertButtonIndex).toInt() : -1;
}

void QtApplicationShell::endModalAlert(int answer) {
    if (alerts_.empty()) {
        return;
    }
    RunningAlert& running = *alerts_.back();
    if (running.endedWith) {
        return;
    }
    running.endedWith = answer;
    // done() leaves the alert's own event loop whatever its buttons say about closing.
    running.box->done(QMessageBox::Cancel);
}

void QtApplicationShell::terminate() {
    // Not quit(): that asks every window to close first, and a window that refuses would keep
    // the program running.
    QCoreApplication::exit(0);
}

} // namespace orvane::platform
