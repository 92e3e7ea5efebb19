#pragma once

#include "Platform/shell/ApplicationShell.hpp"

#include <functional>
#include <optional>
#include <utility>

namespace orvane::platform {

// The twin for tests: it records every call and answers alerts with a scripted button.
class RecordingApplicationShell final : public ApplicationShell {
public:
    ActivationPolicy activationPolicy() const override { return policy; }
    void setActivationPolicy(ActivationPolicy value) override {
        policy = value;
        policyChanges.push_back(value);
    }
    void activate() override {
        ++activations;
        active = true;
    }
    bool isActive() const override { return active; }
    void openWindow(std::string_view id) override { openedWindows.emplace_back(id); }
    bool bringWindowForward(std::string_view id) override {
        forwardRequests.emplace_back(id);
        for (const auto& known : existingWindows) {
            if (known == id) {
                return true;
            }
        }
        return false;
    }
    bool openUrl(const std::string& url) override {
        openedUrls.push_back(url);
        return urlsOpen;
    }
    // While `answerAlert` runs the alert counts as open: the first end asked for meanwhile wins
    // over its answer.
    int runModalAlert(const ModalAlert& alert) override {
        alerts.push_back(alert);
        ++openAlerts;
        const int answer = answerAlert ? answerAlert(alert) : -1;
        --openAlerts;
        return std::exchange(endedWith, std::nullopt).value_or(answer);
    }
    void endModalAlert(int answer) override {
        endings.push_back(answer);
        if (openAlerts > 0 && !endedWith) {
            endedWith = answer;
        }
    }
    void terminate() override { ++terminations; }

    ActivationPolicy policy = ActivationPolicy::accessory;
    std::vector<ActivationPolicy> policyChanges;
    int activations = 0;
    bool active = false;
    std::vector<std::string> openedWindows;
    std::vector<std::string> forwardRequests;
    // Windows that bringWindowForward finds.
    std::vector<std::string> existingWindows;
    std::vector<std::string> openedUrls;
    // What openUrl answers: false as on a desktop without a handler for the link.
    bool urlsOpen = true;
    std::vector<ModalAlert> alerts;
    std::function<int(const ModalAlert&)> answerAlert;
    int openAlerts = 0;
    std::optional<int> endedWith;
    std::vector<int> endings;
    int terminations = 0;
};

} // namespace orvane::platform
