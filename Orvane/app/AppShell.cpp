#include "Orvane/app/AppShell.hpp"

#include "Platform/system/Log.hpp"

#include <QEventLoop>
#include <QSocketNotifier>
#include <algorithm>
#include <cctype>
#include <string>
#include <unistd.h>
#include <utility>

namespace orvane {

namespace {

std::string lowered(std::string_view text) {
    std::string result(text);
    std::ranges::transform(result, result.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// A control character from a peer's text must not move the terminal's cursor or change its
// state: each is shown as a space.
std::string printable(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = ' ';
        }
    }
    return result;
}

} // namespace

std::string terminalAlertText(const platform::ModalAlert& alert) {
    std::string text(1, '\n');
    text.append(printable(alert.messageText)).append(1, '\n');
    if (!alert.informativeText.empty()) {
        text += printable(alert.informativeText) + "\n";
    }
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        text += "  " + std::to_string(i + 1) + ") " + printable(alert.buttons[i]) + "\n";
    }
    text += "Answer with a number: ";
    return text;
}

int terminalAlertAnswer(const platform::ModalAlert& alert, std::string_view answer) {
    const std::string_view given = trimmed(answer);
    if (given.empty()) {
        return -1;
    }
    if (std::ranges::all_of(given, [](char c) { return c >= '0' && c <= '9'; }) &&
        given.size() <= 3) {
        const int number = std::stoi(std::string(given));
        return number >= 1 && static_cast<std::size_t>(number) <= alert.buttons.size() ? number - 1
                                                                                       : -1;
    }
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        if (lowered(alert.buttons[i]) == lowered(given)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

AppShell::AppShell(platform::QtApplicationShell& windows, bool headless)
    : windows_(windows)
    , headless_(headless) {}

AppShell::~AppShell() = default;

void AppShell::terminate() {
    if (onTerminate) {
        onTerminate();
    } else {
        windows_.terminate();
    }
}

void AppShell::endModalAlert(int answer) {
    if (!headless_) {
        windows_.endModalAlert(answer);
        return;
    }
    if (terminalQuestion_ && !terminalEndedWith_) {
        terminalEndedWith_ = answer;
        terminalQuestion_->quit();
    }
}

int AppShell::runModalAlert(const platform::ModalAlert& alert) {
    if (!headless_) {
        return windows_.runModalAlert(alert);
    }
    const platform::Logger log("OrvaneApp");
    if (::isatty(STDIN_FILENO) == 0) {
        log.notice("no screen and no terminal to ask: “%{public}s” is answered no",
                   alert.messageText);
        return -1;
    }
    const std::string question = terminalAlertText(alert);
    std::fputs(question.c_str(), stderr);
    std::fflush(stderr);
    // The rest of the host keeps running while the question waits, as under a modal window.
    std::string line;
    bool ended = false;
    QEventLoop loop;
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        char buffer[256];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            ended = true;
            loop.quit();
            return;
        }
        line.append(buffer, static_cast<std::size_t>(count));
        if (line.find('\n') != std::string::npos || line.size() > 1024) {
            loop.quit();
        }
    });
    terminalQuestion_ = &loop;
    terminalEndedWith_.reset();
    loop.exec();
    terminalQuestion_ = nullptr;
    notifier.setEnabled(false);
    if (const auto endedWith = std::exchange(terminalEndedWith_, std::nullopt)) {
        std::fputs("\n", stderr);
        return *endedWith;
    }
    if (ended && line.empty()) {
        return -1;
    }
    return terminalAlertAnswer(alert, line.substr(0, line.find('\n')));
}

} // namespace orvane
