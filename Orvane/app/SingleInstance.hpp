#pragma once

// One host per user on a machine. A host that runs owns the name com.orvane.Host on the session
// bus, and a launch that finds the name hands "reopen" to that host and ends, whatever folders
// either was started with. A lock says the same for every launch of the user, with or without a bus
// (a desktop session, su, ssh, cron): the first launch takes it and listens for "reopen" on a local
// socket beside it. The lock lives in a folder of the user's home that no session variable moves
// (lockFolder), named after the machine, so that a home shared between machines holds one lock
// for each. The folder must be the user's alone (privateFolderProblem) and is closed to others, so
// that no other user can plant the lock or hold it; a lock file that others could have opened
// once (another owner, another mode, another kind of file, a second name) is made again before
// it is locked. The lock is a lock of the system's, held for as long as its process lives: one
// left behind by a host that has ended (a crash, another host name) is taken over at once, and a
// later launch never waits for a host that has gone. A host without a screen says so in its
// answer, and a launch with a screen does not hand over to it: the window it asks for would open
// where nobody sees it. Needs a QCoreApplication; main thread only.

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace orvane {

class SingleInstance {
public:
    static constexpr const char* busName = "com.orvane.Host";
    static constexpr const char* objectPath = "/com/orvane/Host";
    static constexpr const char* interfaceName = "com.orvane.Host";
    // The longest path a local socket's address holds (sun_path less its closing NUL). A socket
    // whose path is longer is reached through the descriptor of its folder.
    static constexpr std::size_t maxSocketPath = 107;
    // What the user is told when the lock cannot be taken; the reason (problem()) follows.
    static constexpr std::string_view noLockText =
        "Orvane can’t take the lock that keeps it from running twice for you, so it serves no "
        "tablet from here: ";

    enum class Claim {
        // This process is the host.
        first,
        // The running host was told to reopen.
        handedOver,
        // A host holds the lock and did not take the hand-over (logged; problem() says who).
        unanswered,
        // The lock could not be taken (logged; problem() says why). Another host may serve, so
        // this launch must not.
        failed,
        // The running host has no screen, so it cannot show its window to this launch, which has
        // one (logged; problem() says which process). This launch must not serve either.
        hostWithoutScreen,
    };

    // The lock and the socket live in `folder` (made with mode 0700 when missing), under names
    // that hold `machine`. An empty folder: there is none (no home folder).
    explicit SingleInstance(std::filesystem::path folder, std::string machine = machineName());
    ~SingleInstance();

    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // lockFolder of the user's home folder (platform::homeFolder); empty when there is none.
    static std::filesystem::path defaultFolder();
    // ".local/state/Orvane" in `home`: the same for every launch of the user, whatever the
    // session's variables say.
    static std::filesystem::path lockFolder(const std::filesystem::path& home);
    // This machine as the lock's names hold it: its machine id, else its host name, in letters,
    // digits, '-', '_' and '.'.
    static std::string machineName();

    // The lock file and the socket, in the folder.
    std::filesystem::path lockPath() const;
    std::filesystem::path socketPath() const;

    // Hands over to a host on the session bus, or takes the lock and starts listening, or hands
    // over to the host that holds it.
    Claim claim();

    // Why the claim failed or was unanswered, beginning with the lock or its folder; empty
    // otherwise.
    const std::string& problem() const;

    // Lets go of the lock, the socket and the bus name, as the destructor does: for a process
    // that ends without unwinding to it.
    void letGo();

    // Runs on the main thread each time another launch hands over.
    std::function<void()> onReopen;
    // Whether this process shows its windows on a screen; set before claim().
    bool hasScreen = true;

private:
    struct State;
    Claim handedOverTo(bool hostHasScreen, const std::string& host);
    void listen();
    void reopen();
    std::unique_ptr<State> state_;
};

} // namespace orvane
