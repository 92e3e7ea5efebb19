// orvane-e2e-question: the pairing question as the host asks it, on the desktop of $DISPLAY, for
// the end-to-end tests. Each line "ask NAME" on standard input asks about a first-time tablet of
// that name through the application shell, one question at a time. Its events go to standard
// output as JSON lines: "ready" once it reads its input; for each question "painted" at its first
// paint, with its X window and where its default button's middle lies in it; "active" whenever it
// becomes the active window; "key" for every key press the X server delivers to it, whatever
// becomes of it then; and "answer" with the decision.

#include "Orvane/host/PairingApproval.hpp"
#include "Platform/shell/QtApplicationShell.hpp"
#include "tests/support/PairingRequests.hpp"

#include <QAbstractButton>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

using namespace orvane;
using nlohmann::json;

void say(const json& event) {
    std::cout << event.dump() << std::endl;
}

std::string decisionName(PairingDecision decision) {
    switch (decision) {
    case PairingDecision::allow:
        return "allow";
    case PairingDecision::allowReplacingNamesakes:
        return "replace";
    case PairingDecision::deny:
        return "deny";
    }
    return "unknown";
}

// Reports what the question on screen shows and when it becomes active.
class QuestionWatch final : public QObject {
public:
    QuestionWatch() { QCoreApplication::instance()->installEventFilter(this); }

    bool eventFilter(QObject* object, QEvent* event) override {
        auto* box = qobject_cast<QMessageBox*>(object);
        if (box == nullptr) {
            return false;
        }
        if (event->type() == QEvent::Show) {
            painted_ = nullptr;
        } else if (event->type() == QEvent::Paint && painted_ != box) {
            painted_ = box;
            const QPushButton* allow = box->defaultButton();
            const QPoint middle =
                allow != nullptr ? allow->mapTo(box, allow->rect().center()) : QPoint();
            say({{"event", "painted"},
                 {"window", static_cast<unsigned long long>(box->winId())},
                 {"defaultX", middle.x()},
                 {"defaultY", middle.y()}});
        } else if (event->type() == QEvent::WindowActivate) {
            say({{"event", "active"}});
        }
        return false;
    }

private:
    QPointer<QMessageBox> painted_;
};

// Reports the key presses that reach the question from the display server, before the
// application sees them: where the keyboard goes is the server's and the window manager's doing.
class KeyWatch final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type == "xcb_generic_event_t") {
            const auto* event = static_cast<const xcb_generic_event_t*>(message);
            if ((event->response_type & 0x7F) == XCB_KEY_PRESS) {
                const auto* press = static_cast<const xcb_key_press_event_t*>(message);
                say({{"event", "key"},
                     {"window", static_cast<unsigned long long>(press->event)},
                     {"code", press->detail}});
            }
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    platform::QtApplicationShell shell;
    const QuestionWatch watch;
    KeyWatch keys;
    app.installNativeEventFilter(&keys);

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            return;
        }
        if (got <= 0) {
            input.setEnabled(false);
            QCoreApplication::exit(0);
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind("ask ", 0) != 0) {
                std::cerr << "orvane-e2e-question: not a command: " << line << "\n";
                continue;
            }
            // Asked from the main loop, as the stream server's handler is, not from inside this
            // reader.
            QTimer::singleShot(0, [&shell, name = line.substr(4)] {
                const PairingDecision decision =
                    askPairingApproval(shell, test::pairingRequestFrom(name, false));
                say({{"event", "answer"}, {"decision", decisionName(decision)}});
            });
        }
    });
    say({{"event", "ready"}});
    return QApplication::exec();
}
