// A small Qt program on the X server of DISPLAY with a window that repaints all the time, for the
// test of what happens when that server dies. Its message handler, installed first, prints what
// it gets as "earlier: <message>". Once the window shows it prints "ready". When the server
// goes: with "finishes" its quit finishes 300 ms later, on a timer of the event loop; with
// "hangs" it never does. It prints "quit" when the quit starts and "ending" when the process is
// about to end. Status 3 if the event loop ever returns.

#include "Platform/shell/X11ServerLoss.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

void printLine(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void earlierHandler(QtMsgType, const QMessageLogContext&, const QString& message) {
    std::printf("earlier: %s\n", qPrintable(message));
    std::fflush(stdout);
}

class BusyWindow final : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRect(QPoint(), size()), (++frames_ % 2) != 0 ? Qt::black : Qt::white);
        requestUpdate();
    }

private:
    int frames_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    const bool finishes = argc > 1 && std::strcmp(argv[1], "finishes") == 0;
    qInstallMessageHandler(earlierHandler);
    QGuiApplication application(argc, argv);

    bool done = false;
    QTimer finishing;
    finishing.setSingleShot(true);
    QObject::connect(&finishing, &QTimer::timeout, [&done] { done = true; });
    orvane::platform::X11ServerLoss::Handlers handlers;
    handlers.quit = [&] {
        printLine("quit");
        if (finishes) {
            finishing.start(300);
        }
    };
    handlers.quitDone = [&done] { return done; };
    handlers.ending = [] { printLine("ending"); };
    const orvane::platform::X11ServerLoss loss(std::move(handlers),
                                               std::chrono::milliseconds(1500));

    BusyWindow window;
    window.resize(200, 200);
    window.show();
    QTimer::singleShot(0, [] { printLine("ready"); });
    QGuiApplication::exec();
    return 3;
}
