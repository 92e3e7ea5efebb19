#pragma once

// One host per user: the first launch takes a lock in the application's data folder and then
// listens for "reopen" on the session bus (the name com.orvane.Host) and on a local socket
// beside the lock (for a desktop without a bus). A later launch finds the lock taken, hands
// "reopen" to the running host and ends, so that two hosts never fight over the ports. Needs a
// QCoreApplication; main thread only.

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>

namespace orvane {

class SingleInstance {
public:
    static constexpr const char* busName = "com.orvane.Host";
    static constexpr const char* objectPath = "/com/orvane/Host";
    static constexpr const char* interfaceName = "com.orvane.Host";

    enum class Claim {
        // This process is the host.
        first,
        // The running host was told to reopen.
        handedOver,
        // Another host holds the lock but did not take the hand-over.
        unanswered,
        // The lock could not be taken or checked (logged); the host starts all the same, since a
        // folder it cannot use must never keep it from starting.
        failed,
    };

    // The lock and the socket live in `folder` (made with mode 0700 when missing).
    explicit SingleInstance(std::filesystem::path folder);
    ~SingleInstance();

    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The application's data folder ($XDG_DATA_HOME/Orvane, ~/.local/share/Orvane), with or
    // without a runtime folder; empty (logged) when there is no home folder.
    static std::filesystem::path defaultFolder();

    // Takes the lock and starts listening, or hands over to the running host.
    Claim claim();

    // Lets go of the lock, the socket and the bus name, as the destructor does: for a process
    // that ends without unwinding to it.
    void letGo();

    // Runs on the main thread each time another launch hands over.
    std::function<void()> onReopen;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace orvane
