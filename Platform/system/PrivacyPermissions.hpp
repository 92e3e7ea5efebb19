#pragma once

// The two privacy permissions the host needs: capturing the screen and posting input events.
// The host asks them through records built over this interface and never calls it directly.
// On a real desktop the answer is what the display server allows (a later implementation); the
// simulated platform grants both until a test refuses them.

#include <atomic>

namespace orvane::platform {

class PrivacyPermissions {
public:
    virtual ~PrivacyPermissions() = default;

    // Whether the screen may be captured now; shows no prompt.
    virtual bool screenRecordingAllowed() const = 0;
    // Asks the system for the permission; the answer shows through the next check.
    virtual void requestScreenRecording() = 0;
    // Whether input events may be posted now; shows no prompt.
    virtual bool accessibilityAllowed() const = 0;
    // Asks the system to prompt the user; the answer shows through the next check.
    virtual void requestAccessibility() = 0;
};

// The simulated platform's settings: both granted until a test refuses one. Requests are
// counted and change nothing, as a user who ignores the prompt. Checks may come from any
// thread.
class SimulatedPrivacyPermissions final : public PrivacyPermissions {
public:
    bool screenRecordingAllowed() const override { return screenRecording.load(); }
    void requestScreenRecording() override { ++screenRecordingRequests; }
    bool accessibilityAllowed() const override { return accessibility.load(); }
    void requestAccessibility() override { ++accessibilityRequests; }

    std::atomic<bool> screenRecording{true};
    std::atomic<bool> accessibility{true};
    std::atomic<int> screenRecordingRequests{0};
    std::atomic<int> accessibilityRequests{0};
};

} // namespace orvane::platform
