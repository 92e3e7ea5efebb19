/*
 * Passes alerts and quit requests to the Qt shell while there is a screen, and without one turns a
 * modal alert into a numbered question on a terminal. The question is printed, a nested event loop
 * waits for input, and the lines read are judged in turn until one names a button or the input
 * ends. The result is the button's index counted from 0, or -1 when nobody answered. An end from
 * outside reaches the waiting loop through a pointer that is set only while the question is open.
 */
#include "Orvane/app/AppShell.hpp"

#include "Platform/system/Log.hpp"

#include <QEventLoop>
#include <QSocketNotifier>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <unistd.h>
#include <utility>

namespace orvane {

namespace {

std::string lowered(std::string_view text) {
    std::string result(text);
    // The lambda takes an unsigned char because tolower is undefined for negative values, which
    // bytes of 0x80 and up are where char is signed.
    std::ranges::transform(result, result.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// The result is a view into the caller's text and is valid only as long as that text. Blanks alone
// give an empty view.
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
    // A newline is below 0x20 too, so a text with line breaks stays on one line and cannot pass
    // for a further numbered button. Bytes of 0x80 and up are kept, which leaves UTF-8 letters
    // whole.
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
    // Three digits at most are read as a number, so stoi cannot overflow. With two buttons, "2"
    // and "002" both give 1, while "0" and "3" give -1 without a look at the titles.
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

AppShell::AppShell(platform::QtApplicationShell& windows, bool headless, QuestionTerminal terminal)
    : windows_(windows)
    , headless_(headless)
    , terminal_(terminal) {}

AppShell::~AppShell() = default;

void AppShell::terminate() {
    // Without a handler the Qt shell quits directly, and no quit decision is asked for.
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
    // Nothing happens when no question is open. The first answer stands if this is called again
    // before the loop has returned.
    if (terminalQuestion_ && !terminalEndedWith_) {
        terminalEndedWith_ = answer;
        terminalQuestion_->quit();
    }
}

std::string terminalAlertRetry(const platform::ModalAlert& alert) {
    std::string numbers;
    const std::size_t count = alert.buttons.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Three buttons give "1, 2 or 3", two give "1 or 2", and one gives just "1".
        if (i > 0) {
            numbers += i + 1 == count ? " or " : ", ";
        }
        numbers += std::to_string(i + 1);
    }
    return "Not an answer. Answer with " + numbers + ": ";
}

int AppShell::runModalAlert(const platform::ModalAlert& alert) {
    if (!headless_) {
        return windows_.runModalAlert(alert);
    }
    const platform::Logger log("OrvaneApp");
    // An alert without buttons has no number or title that could answer it, so asking would go on
    // until the input ended.
    if (::isatty(terminal_.input) == 0 || alert.buttons.empty()) {
        log.notice("no screen and no terminal to ask: “%{public}s” is answered no",
                   alert.messageText);
        return -1;
    }
    const auto say = [this](const std::string& text) {
        std::fputs(text.c_str(), terminal_.output);
        std::fflush(terminal_.output);
    };
    say(terminalAlertText(alert));
    // The rest of the host keeps running while the question waits, as under a modal window.
    // A line that is no answer (a number not listed, a slip of the keys) asks again; only the
    // end of the input, or the question ended from outside, leaves it unanswered.
    std::string pending;
    bool ended = false;
    std::optional<int> answer;
    QEventLoop loop;
    QSocketNotifier notifier(terminal_.input, QSocketNotifier::Read);
    const auto takeLines = [&] {
        // One read can bring several lines or only part of one. With two buttons, "9\n1\n" asks
        // again after the 9 and then takes the 1 as button 0.
        while (!answer) {
            std::size_t end = pending.find('\n');
            if (end == std::string::npos) {
                // A rest without a newline waits for more input. Once the input has ended or the
                // rest is over the limit, it is judged whole, so pending cannot grow without
                // bound.
                if (!ended && pending.size() <= maxAnswerLength) {
                    return;
                }
                end = pending.size();
            }
            const std::string line = pending.substr(0, end);
            pending.erase(0, std::min(end + 1, pending.size()));
            const int button = terminalAlertAnswer(alert, line);
            if (button >= 0) {
                answer = button;
            } else if (!ended) {
                say(terminalAlertRetry(alert));
            } else if (pending.empty()) {
                return;
            }
        }
    };
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        char buffer[256];
        const ssize_t count = ::read(terminal_.input, buffer, sizeof buffer);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            return;
        }
        if (count <= 0) {
            // The end of the input, or a terminal that has closed.
            ended = true;
        } else {
            pending.append(buffer, static_cast<std::size_t>(count));
        }
        takeLines();
        if (answer || ended) {
            loop.quit();
        }
    });
    terminalQuestion_ = &loop;
    terminalEndedWith_.reset();
    loop.exec();
    terminalQuestion_ = nullptr;
    notifier.setEnabled(false);
    // An answer given from outside wins over a typed one. The newline moves the cursor off the
    // prompt's line.
    if (const auto endedWith = std::exchange(terminalEndedWith_, std::nullopt)) {
        say("\n");
        return *endedWith;
    }
    return answer.value_or(-1);
}

} // namespace orvane
