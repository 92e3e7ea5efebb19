#pragma once

// Whether the network path is up ("satisfied"), read on the main thread when the host needs
// to know whether a failure may be blamed on the network.

#include <memory>

namespace orvane::platform {

class NetworkPathMonitor {
public:
    virtual ~NetworkPathMonitor() = default;
    virtual void start() = 0;
    virtual void cancel() = 0;
    // True while the path is up, and whenever it cannot be told: a failure must be able to count.
    virtual bool isSatisfied() const = 0;
};

// Over QNetworkInformation's reachability: local, site and online count as up, and so does
// unknown (also when no backend can be loaded); only disconnected counts as down. Main thread
// of a running QCoreApplication.
class QtNetworkPathMonitor final : public NetworkPathMonitor {
public:
    void start() override;
    void cancel() override;
    bool isSatisfied() const override;

    enum class Reachability { unknown, disconnected, local, site, online };
    static bool satisfies(Reachability reachability);

private:
    bool started_ = false;
    bool backendLoaded_ = false;
};

// The twin for tests: up until told otherwise.
class ManualNetworkPath final : public NetworkPathMonitor {
public:
    void start() override { started = true; }
    void cancel() override { started = false; }
    bool isSatisfied() const override { return satisfied; }

    bool satisfied = true;
    bool started = false;
};

} // namespace orvane::platform
