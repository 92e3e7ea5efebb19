// A small Qt program on the X server of DISPLAY with a window titled "Resizing window" whose
// size follows its content, as the host's display-settings window does: 400 × 300, where the
// window manager places it. Each line "grow" on its standard input makes it 40 taller; "quit" (or
// the end of the input) ends it.

#include <QApplication>
#include <QLabel>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Resizing window"));
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto* content = new QLabel(QStringLiteral("content"));
    content->setFixedSize(400, 300);
    layout->addWidget(content);
    // Where the window manager puts it, as a window opened the first time is.
    window.show();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            QApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "grow") {
                content->setFixedHeight(content->height() + 40);
            } else if (line == "quit") {
                QApplication::quit();
            }
        }
    });
    return QApplication::exec();
}
