/*
 * Starts an X server as a child process and ties its life to an object. start() finds the program,
 * makes a work folder, forks, and waits on a pipe for the display number the server writes when it
 * is ready; only then does it build the object. A failed start stores a text for lastFailure() and
 * returns null. The destructor ends the server first and removes its folder afterwards, because
 * the server still uses files in it.
 */
#include "tests/support/TestXServer.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace orvane::testing {

namespace {

// Generous for a loaded two-core machine; the servers answer in under 100 ms when idle.
constexpr int startTimeoutMs = 20'000;
// stop() can spend this twice, once after each signal, so up to ten seconds.
constexpr int stopTimeoutMs = 5'000;

// The text is shared by the whole program because a failed start leaves no object to hold it. A
// later success does not clear it, so it means something only after start() returned null.
std::mutex failureMutex;
std::string failureText;

void setFailure(std::string text) {
    std::lock_guard lock(failureMutex);
    failureText = std::move(text);
}

// The first executable candidate wins, so the order of the list is the order of preference. The
// result is empty when none can be run.
std::string findProgram(const std::vector<std::string>& candidates) {
    for (const auto& path : candidates) {
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return {};
}

std::string xorgConfig(const TestXServer::Options& options) {
    // No VT switching and no input hotplug: the server must not take the machine's devices.
    return "Section \"ServerFlags\"\n"
           "  Option \"DontVTSwitch\" \"true\"\n"
           "  Option \"AutoAddDevices\" \"false\"\n"
           "  Option \"AutoEnableDevices\" \"false\"\n"
           "EndSection\n"
           "Section \"Device\"\n"
           "  Identifier \"dummy\"\n"
           "  Driver \"dummy\"\n"
           "  VideoRam " +
           std::to_string(options.videoRamKilobytes) +
           "\n"
           "EndSection\n"
           "Section \"Monitor\"\n"
           "  Identifier \"monitor\"\n"
           "  HorizSync 5.0-1000.0\n"
           "  VertRefresh 5.0-200.0\n"
           "EndSection\n"
           "Section \"Screen\"\n"
           "  Identifier \"screen\"\n"
           "  Device \"dummy\"\n"
           "  Monitor \"monitor\"\n"
           "  DefaultDepth 24\n"
           "  SubSection \"Display\"\n"
           "    Depth 24\n"
           "    Virtual " +
           std::to_string(options.virtualWidth) + " " + std::to_string(options.virtualHeight) +
           "\n"
           "  EndSubSection\n"
           "EndSection\n";
}

// Goes through the raw system call, so no C library wrapper is needed. A negative result means
// that no descriptor could be had, and reap() then waits without one.
int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Waits for the child to end, up to `timeoutMs`; true once it has been reaped.
bool reap(pid_t pid, int timeoutMs) {
    // A pidfd becomes readable when its process ends, which lets poll() put a time limit on the
    // wait; waitpid() has none of its own.
    const int pidfd = pidfdOpen(pid);
    if (pidfd >= 0) {
        pollfd watch{pidfd, POLLIN, 0};
        ::poll(&watch, 1, timeoutMs);
        ::close(pidfd);
    }
    int status = 0;
    // After the poll, WNOHANG makes waitpid() return 0 for a child that still runs, so the result
    // is false. Without a pidfd the call blocks until the child ends and timeoutMs plays no part.
    return ::waitpid(pid, &status, pidfd >= 0 ? WNOHANG : 0) == pid;
}

// SIGTERM comes first so that the server can remove its own lock file and socket. SIGKILL follows
// only if the child was not reaped, as a reaped pid may already belong to another process.
void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!reap(pid, stopTimeoutMs)) {
        ::kill(pid, SIGKILL);
        reap(pid, stopTimeoutMs);
    }
}

} // namespace

std::string TestXServer::lastFailure() {
    std::lock_guard lock(failureMutex);
    return failureText;
}

std::unique_ptr<TestXServer> TestXServer::start(Kind kind, Options options) {
    const std::string program = kind == Kind::xvfb
                                    ? findProgram({"/usr/bin/Xvfb"})
                                    : findProgram({"/usr/lib/xorg/Xorg", "/usr/bin/Xorg"});
    if (program.empty()) {
        setFailure(kind == Kind::xvfb ? "Xvfb is not installed (package xvfb)"
                                      : "Xorg is not installed (xserver-xorg-core)");
        return nullptr;
    }
    if (kind == Kind::xorgDummy &&
        !std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so")) {
        setFailure("the dummy video driver is not installed (xserver-xorg-video-dummy)");
        return nullptr;
    }

    std::error_code noTemporaryFolder;
    const auto temporary = std::filesystem::temp_directory_path(noTemporaryFolder);
    if (noTemporaryFolder) {
        setFailure("no temporary folder: " + noTemporaryFolder.message());
        return nullptr;
    }
    std::string folderTemplate = (temporary / "orvane-xserver-XXXXXX").string();
    // mkdtemp() replaces the six X characters in place, so it needs a writable string, and the
    // real folder name is known only after the call.
    if (::mkdtemp(folderTemplate.data()) == nullptr) {
        setFailure(std::string("cannot make a work folder: ") + std::strerror(errno));
        return nullptr;
    }
    const std::string folder = folderTemplate;

    std::array<int, 2> ready{};
    if (::pipe2(ready.data(), O_CLOEXEC) != 0) {
        setFailure(std::string("pipe: ") + std::strerror(errno));
        return nullptr;
    }

    std::vector<std::string> arguments{program};
    // The write end is given to the server under a fixed number, free of O_CLOEXEC.
    constexpr int serverReadyFd = 3;
    arguments.insert(arguments.end(),
                     {"-displayfd", std::to_string(serverReadyFd), "-noreset", "-nolisten", "tcp"});
    if (kind == Kind::xvfb) {
        arguments.insert(arguments.end(), {"-screen", "0",
                                           std::to_string(options.width) + "x" +
                                               std::to_string(options.height) + "x24"});
    } else {
        const std::string config = folder + "/xorg.conf";
        // The temporary stream is destroyed at the end of this statement, which writes out and
        // closes the file before the server starts.
        std::ofstream(config) << xorgConfig(options);
        arguments.insert(arguments.end(),
                         {"-config", config, "-logfile", folder + "/Xorg.log", "-novtswitch"});
        if (::geteuid() == 0) {
            // As root Xorg takes a virtual terminal unless it shares one.
            arguments.insert(arguments.end(), {"-sharevts", "vt63"});
        }
    }
    arguments.insert(arguments.end(), options.extraArguments.begin(), options.extraArguments.end());

    // The pointers lead into the strings of `arguments`, so that vector must not change from here
    // on. Building the list before the fork also spares the child any allocation.
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const std::string serverLog = folder + "/server.log";

    // Taken before the fork, so the child can compare it with its current parent.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        setFailure(std::string("fork: ") + std::strerror(errno));
        ::close(ready[0]);
        ::close(ready[1]);
        return nullptr;
    }
    if (pid == 0) {
        // The server must not outlive a test program that crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no signal would ever come. The child then
        // has a different parent and leaves by itself.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::dup2(ready[1], serverReadyFd);
        // Both output streams go to this file, which start() quotes if the server fails to come
        // up.
        const int log = ::open(serverLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(ready[1]);

    // The server writes its display number and a newline once it accepts clients.
    std::string answer;
    // Tells an early exit from a timeout in the failure text. The parent has closed its write end,
    // so read() returns 0 once the server's end is gone.
    bool ended = false;
    while (answer.find('\n') == std::string::npos) {
        pollfd watch{ready[0], POLLIN, 0};
        // The limit applies to each wait for more bytes, not to the loop as a whole.
        if (::poll(&watch, 1, startTimeoutMs) <= 0) {
            break;
        }
        char buffer[32];
        const auto got = ::read(ready[0], buffer, sizeof buffer);
        if (got <= 0) {
            ended = true;
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ready[0]);
    if (answer.find('\n') == std::string::npos) {
        // The server is stopped before its log is read, so its last messages are in the file.
        stop(pid);
        std::string log;
        std::ifstream in(serverLog);
        // With a zero byte as the delimiter, getline() takes the whole text log at once. Only its
        // end is quoted: a log of 5000 characters is cut to start at 3000.
        std::getline(in, log, '\0');
        setFailure(std::string(kind == Kind::xvfb ? "Xvfb" : "Xorg") +
                   (ended ? " exited before it was ready" : " was not ready in time") +
                   (log.empty() ? std::string()
                                : ": " + log.substr(log.size() > 2000 ? log.size() - 2000 : 0)));
        std::filesystem::remove_all(folder);
        return nullptr;
    }
    // Cuts the answer at the newline, so "57\n" becomes display ":57".
    answer.resize(answer.find('\n'));
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<TestXServer>(new TestXServer(kind, pid, ":" + answer, folder));
}

TestXServer::TestXServer(Kind kind, pid_t pid, std::string displayName, std::string workFolder)
    : kind_(kind)
    , pid_(pid)
    , displayName_(std::move(displayName))
    , workFolder_(std::move(workFolder)) {}

TestXServer::~TestXServer() {
    stop(pid_);
    // With an error code remove_all() reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(workFolder_, ignored);
}

} // namespace orvane::testing
