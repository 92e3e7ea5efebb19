#pragma once

// The application shell the running host uses: the Qt shell, except that a request to quit
// goes through the application's quit decision, and that without a screen a modal alert is
// asked on the terminal the host runs in (or, without one, refused). Main thread only.

#include "Platform/shell/QtApplicationShell.hpp"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

class QEventLoop;
class QSocketNotifier;

namespace orvane {

// Where a question goes without a screen: the terminal the host runs in.
struct QuestionTerminal {
    int input = 0; // standard input
    std::FILE* output = stderr;
};

class AppShell final : public platform::ApplicationShell {
public:
    // `headless`: there is no screen to show an alert on.
    AppShell(platform::QtApplicationShell& windows, bool headless, QuestionTerminal terminal = {});
    ~AppShell() override;

    // The application's quit (the quit decision, then the termination steps).
    std::function<void()> onTerminate;

    platform::ActivationPolicy activationPolicy() const override {
        return windows_.activationPolicy();
    }
    void setActivationPolicy(platform::ActivationPolicy policy) override {
        windows_.setActivationPolicy(policy);
    }
    void activate() override { windows_.activate(); }
    bool isActive() const override { return windows_.isActive(); }
    void openWindow(std::string_view id) override { windows_.openWindow(id); }
    bool bringWindowForward(std::string_view id) override {
        return windows_.bringWindowForward(id);
    }
    bool openUrl(const std::string& url) override { return windows_.openUrl(url); }
    int runModalAlert(const platform::ModalAlert& alert) override;
    void endModalAlert(int answer) override;
    void terminate() override;

private:
    platform::QtApplicationShell& windows_;
    bool headless_;
    QuestionTerminal terminal_;
    // A longer line counts as one answer (and none of the buttons').
    static constexpr std::size_t maxAnswerLength = 1024;
    // The question asked on the terminal now, and the answer an end gave it.
    QEventLoop* terminalQuestion_ = nullptr;
    std::optional<int> terminalEndedWith_;
};

// The alert as a question on a terminal: the texts, then the buttons numbered from 1; the answer
// is a button's number or its title (case-insensitive). -1 for anything else, which is asked
// again with terminalAlertRetry, naming the numbers that answer.
std::string terminalAlertText(const platform::ModalAlert& alert);
int terminalAlertAnswer(const platform::ModalAlert& alert, std::string_view answer);
std::string terminalAlertRetry(const platform::ModalAlert& alert);

} // namespace orvane
