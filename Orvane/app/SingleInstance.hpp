#pragma once

// One host per user session. A host that runs owns the name com.orvane.Host on the session bus,
// and a launch that finds the name hands "reopen" to that host and ends, whatever folders either
// was started with. Without a bus a lock says the same: the first launch takes it in a private
// folder of the user on this machine (the session's runtime folder, emptied at each boot), and
// listens for "reopen" on a local socket beside it. The lock is a lock of the system's, held for
// as long as its process lives: one left behind by a host that has ended (a crash, another host
// name) is taken over at once, and a later launch never waits for a host that has gone. Needs a
// QCoreApplication; main thread only.

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/types.h>

namespace orvane {

class SingleInstance {
public:
    static constexpr const char* busName = "com.orvane.Host";
    static constexpr const char* objectPath = "/com/orvane/Host";
    static constexpr const char* interfaceName = "com.orvane.Host";
    // The longest path a local socket's address holds (sun_path less its closing NUL).
    static constexpr std::size_t maxSocketPath = 107;

    enum class Claim {
        // This process is the host.
        first,
        // The running host was told to reopen.
        handedOver,
        // A host that runs did not take the hand-over.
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

    // lockFolder of this process's $XDG_RUNTIME_DIR and user.
    static std::filesystem::path defaultFolder();
    // "orvane" in the runtime folder `runtime` when it is set, absolute, the user's own and
    // closed to others, with room for the socket's path; /tmp/orvane-<uid> otherwise.
    static std::filesystem::path lockFolder(const char* runtime, uid_t uid);

    // Hands over to a host on the session bus, or takes the lock and starts listening, or hands
    // over to the host that holds it.
    Claim claim();

    // Lets go of the lock, the socket and the bus name, as the destructor does: for a process
    // that ends without unwinding to it.
    void letGo();

    // Runs on the main thread each time another launch hands over.
    std::function<void()> onReopen;

private:
    struct State;
    void listen();
    void reopen();
    std::unique_ptr<State> state_;
};

} // namespace orvane
