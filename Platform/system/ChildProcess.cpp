#include "Platform/system/ChildProcess.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace orvane::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Without a pidfd the child's exit is noticed by looking every so often.
constexpr auto exitPollInterval = std::chrono::milliseconds(10);

std::string systemText(int error) {
    return std::system_category().message(error);
}

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

int makePipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return errno;
    }
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return 0;
}

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// Reaps the child on every way out, so that no path leaves a zombie behind.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid)
        : pid_(pid) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            waitBlocking();
        }
    }

    bool reaped() const { return reaped_; }
    // The wait status; absent when someone else reaped the child and it is lost.
    std::optional<int> status() const { return status_; }

    // Never signals a reaped child: its process id may already belong to another process.
    void signal(int number) const {
        if (!reaped_) {
            ::kill(pid_, number);
        }
    }

    bool tryReap() {
        if (reaped_) {
            return true;
        }
        int status = 0;
        pid_t got;
        do {
            got = ::waitpid(pid_, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got == pid_) {
            reaped_ = true;
            status_ = status;
        } else if (got < 0 && errno == ECHILD) {
            reaped_ = true;
        }
        return reaped_;
    }

private:
    void waitBlocking() {
        int status = 0;
        pid_t got;
        do {
            got = ::waitpid(pid_, &status, 0);
        } while (got < 0 && errno == EINTR);
        reaped_ = true;
        if (got == pid_) {
            status_ = status;
        }
    }

    pid_t pid_;
    bool reaped_ = false;
    std::optional<int> status_;
};

// Reads what is there now; closes the descriptor at end of stream or on an error.
void drain(FileDescriptor& fd, std::string& into) {
    std::array<char, 16384> buffer;
    while (fd.isOpen()) {
        ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count > 0) {
            into.append(buffer.data(), static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        fd.reset();
    }
}

// A descriptor that turns readable when the child exits; -1 where the kernel has none, and the
// loop then looks now and then. (Called directly: glibc 2.36 declares pidfd_open without C
// linkage.)
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pollTimeoutMillis(std::optional<SteadyClock::time_point> wake, SteadyClock::time_point now) {
    if (!wake) {
        return -1;
    }
    if (*wake <= now) {
        return 0;
    }
    auto millis = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
    return static_cast<int>(std::min<long long>(millis, 60'000));
}

} // namespace

ChildProcessResult runChildProcess(const std::filesystem::path& executable,
                                   const std::vector<std::string>& arguments,
                                   const ChildProcessLimits& limits,
                                   const CancellationToken& token) {
    ChildProcessResult result;
    if (token.isCancelled()) {
        result.cancelled = true;
        return result;
    }

    Pipe out;
    Pipe err;
    if (int error = makePipe(out); error != 0) {
        result.launchError = systemText(error);
        return result;
    }
    if (int error = makePipe(err); error != 0) {
        result.launchError = systemText(error);
        return result;
    }

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);

    // The child starts with default signal handling and nothing blocked, whatever this
    // process has set up for itself (an ignored SIGPIPE, say). Only an ignored hangup stays
    // ignored: whoever started the host with hangups ignored (nohup) meant it for what the host
    // runs too, so that closing the terminal does not end a measurement or adb.
    SpawnAttributes attributes;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (struct sigaction hangup {}; ::sigaction(SIGHUP, nullptr, &hangup) == 0 &&
                                    hangup.sa_handler == SIG_IGN) {
        sigdelset(&all, SIGHUP);
    }
    posix_spawnattr_setsigdefault(attributes.get(), &all);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const std::string path = executable.string();
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawnError =
        ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    out.write.reset();
    err.write.reset();
    if (spawnError != 0) {
        result.launchError = systemText(spawnError);
        return result;
    }

    ChildGuard child(pid);
    FileDescriptor pidfd(openPidfd(pid));
    ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);

    // Turns readable when the token is cancelled, so that the wait below notices at once.
    FileDescriptor cancelEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    CancellationRegistration registration;
    if (token.canBeCancelled() && cancelEvent.isOpen()) {
        registration = token.onCancel([fd = cancelEvent.get()] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
        });
    }

    const auto started = SteadyClock::now();
    const auto deadline = started + limits.timeLimit;
    std::optional<SteadyClock::time_point> killAt;
    std::optional<SteadyClock::time_point> exitedAt;
    bool killed = false;

    for (;;) {
        const auto now = SteadyClock::now();
        if (!exitedAt && child.tryReap()) {
            exitedAt = now;
            pidfd.reset();
        }
        if (exitedAt) {
            if (!out.read.isOpen() && !err.read.isOpen()) {
                break;
            }
            if (now >= *exitedAt + limits.drainAfterExit) {
                break; // a grandchild may hold the pipes open: stop listening to it
            }
        } else if (!killAt && token.isCancelled()) {
            result.cancelled = true;
            child.signal(SIGTERM);
            killAt = now + limits.terminationGrace;
        } else if (!killAt && now >= deadline) {
            result.timedOut = true;
            child.signal(SIGTERM);
            killAt = now + limits.terminationGrace;
        } else if (killAt && !killed && now >= *killAt) {
            killed = true;
            child.signal(SIGKILL);
        }

        std::optional<SteadyClock::time_point> wake;
        auto wakeAt = [&wake](SteadyClock::time_point at) {
            wake = wake ? std::min(*wake, at) : at;
        };
        if (exitedAt) {
            wakeAt(*exitedAt + limits.drainAfterExit);
        } else {
            if (!killAt) {
                wakeAt(deadline);
            } else if (!killed) {
                wakeAt(*killAt);
            }
            if (!pidfd.isOpen()) {
                wakeAt(now + exitPollInterval);
            }
        }

        std::array<pollfd, 4> fds{};
        nfds_t count = 0;
        // Once the child is being ended, the cancellation has nothing more to say.
        const int cancelFd = killAt ? -1 : cancelEvent.get();
        for (int fd : {out.read.get(), err.read.get(), pidfd.get(), cancelFd}) {
            if (fd >= 0) {
                fds[count++] = pollfd{fd, POLLIN, 0};
            }
        }
        int ready = ::poll(fds.data(), count, pollTimeoutMillis(wake, now));
        if (ready < 0 && errno != EINTR) {
            // Nothing sensible to wait on; fall back to looking at the child now and then.
            ::usleep(static_cast<useconds_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(exitPollInterval).count()));
        }
        drain(out.read, result.standardOutput);
        drain(err.read, result.standardError);
    }

    registration.reset();
    if (auto status = child.status()) {
        if (WIFEXITED(*status)) {
            result.exitCode = WEXITSTATUS(*status);
        } else if (WIFSIGNALED(*status)) {
            result.signal = WTERMSIG(*status);
        }
    }
    return result;
}

} // namespace orvane::platform
