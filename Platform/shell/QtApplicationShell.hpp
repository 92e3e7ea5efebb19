#pragma once

#include "Platform/shell/ApplicationShell.hpp"
#include "Platform/system/UserDefaults.hpp"

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QMessageBox;

namespace orvane::platform {

// The shell on Qt Widgets. A scene is a window factory registered under its id; the window it
// makes carries the id as its object name and is kept (hidden when closed) for the next open.
// The activation policy is a value of the model: on this desktop an application without windows
// simply shows none, so it decides nothing beyond what the callers read back. Needs a
// QApplication; main thread only.
// The box an alert shows in, built as runModalAlert shows it (not yet shown): the buttons in
// order, the first the default, every text literal, the name shown on one line, set apart and
// cut to its room.
std::unique_ptr<QMessageBox> makeAlertBox(const ModalAlert& alert);

class QtApplicationShell final : public ApplicationShell {
public:
    QtApplicationShell();
    ~QtApplicationShell() override;

    // `make` builds the scene's window, without a parent.
    void registerScene(std::string id, std::function<QWidget*()> make);
    // Where window frames are remembered: a window brought forward keeps its frame in these
    // defaults under its id ("windowFrame.<id>", against its screen: WindowFrames), its normal
    // frame while it is maximised with "windowFrame.<id>.maximized" set beside it, and gets both
    // back whenever it opens again.
    void setFrameDefaults(UserDefaults* defaults) { frameDefaults_ = defaults; }

    ActivationPolicy activationPolicy() const override { return policy_; }
    void setActivationPolicy(ActivationPolicy policy) override { policy_ = policy; }
    void activate() override;
    bool isActive() const override;
    void openWindow(std::string_view id) override;
    bool bringWindowForward(std::string_view id) override;
    bool openUrl(const std::string& url) override;
    int runModalAlert(const ModalAlert& alert) override;
    void endModalAlert(int answer) override;
    void terminate() override;

    static std::string frameKey(std::string_view id);
    static std::string maximisedFrameKey(std::string_view id);

    // The clock an alert's guard is measured on (tests set their own).
    void setGuardClock(std::function<std::chrono::steady_clock::time_point()> now) {
        now_ = std::move(now);
    }

    // Deletes the windows the scenes made, while what they show still exists (before the
    // application's models go at exit).
    void deleteWindows();

private:
    QWidget* findWindow(std::string_view id) const;
    void autosaveFrame(QWidget* window, std::string_view id);

    ActivationPolicy policy_ = ActivationPolicy::accessory;
    UserDefaults* frameDefaults_ = nullptr;
    std::map<std::string, std::function<QWidget*()>, std::less<>> scenes_;
    std::vector<QPointer<QWidget>> made_;
    // The alerts that run now, innermost last, with the answer an end gave each.
    struct RunningAlert;
    std::vector<RunningAlert*> alerts_;
    std::function<std::chrono::steady_clock::time_point()> now_ = [] {
        return std::chrono::steady_clock::now();
    };
};

} // namespace orvane::platform
