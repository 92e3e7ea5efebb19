// The Orvane host. With an X server (DISPLAY) it makes its virtual displays there, captures and
// injects input there, and lives in the tray; without one it runs on the simulated platform with
// no screen, starts serving tablets at once and logs where it listens. One host runs per user:
// a second launch asks the running one to open its window and ends (one with a screen says why
// and ends with status 1 when the running host has none), and a launch that cannot take the lock
// serves nothing (without a screen it says why and ends). SIGTERM, SIGINT and SIGHUP quit as the
// tray's quit does, from the start of the launch on, and so does the X server going away; a
// SIGHUP that was ignored when the host started (nohup) stays ignored. With DISPLAY set, an X
// server that cannot be used, also one that goes away while the toolkit connects to it, ends the
// launch with the reason and status 1.

#include "Orvane/app/AppDelegate.hpp"
#include "Orvane/app/AppShell.hpp"
#include "Orvane/app/AppWindowScenes.hpp"
#include "Orvane/app/CommandLine.hpp"
#include "Orvane/app/DesktopPlatform.hpp"
#include "Orvane/app/SingleInstance.hpp"
#include "Orvane/pipeline/EncoderCapabilitiesProbe.hpp"
#include "Platform/PlatformChoice.hpp"
#include "Platform/runtime/QtRuntime.hpp"
#include "Platform/shell/QtApplicationShell.hpp"
#include "Platform/shell/ToolkitStart.hpp"
#include "Platform/shell/X11ServerLoss.hpp"
#include "Platform/system/DescriptorLimit.hpp"
#include "Platform/system/Log.hpp"

#include <QApplication>
#include <QSocketNotifier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace orvane;

// Where the quit signals go: written by the handler, read on the event loop. Both ends are
// non-blocking, so that a burst of signals never holds the handler.
int signalPipe[2] = {-1, -1};
// The last quit signal, for the launch steps before the event loop reads the channel.
volatile std::sig_atomic_t quitSignal = 0;

// The longest the quit may take once the X server has gone: the encoder's stop and the tablet's
// session end are bounded well within it.
constexpr std::chrono::seconds serverLossQuitLimit{8};

// Runs on whichever thread the signal meets: only async-signal-safe calls, errno kept.
void forwardSignal(int number) {
    const int saved = errno;
    quitSignal = number;
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

// SIGTERM, SIGINT and SIGHUP are caught from the start of the launch on, so that each ends in
// the one clean quit: once the event loop runs it reads them; a launch that has made nothing yet
// ends without starting anything. Closing the terminal the host runs in (SIGHUP) quits as the
// other requests do, unless whoever started the host had it ignore hangups (nohup): that stays,
// for the programs the host runs too. A program the host runs gets the default handling of the
// others back when it starts.
bool catchQuitSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        return false;
    }
    struct sigaction hangup {};
    const bool hangupIgnored =
        ::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler == SIG_IGN;
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        if (number == SIGHUP && hangupIgnored) {
            continue;
        }
        ::sigaction(number, &action, nullptr);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // The host runs itself again to measure its encoders, away from its own memory.
    if (const auto measured = EncoderCapabilitiesProbe::runChildIfAsked(argc, argv)) {
        return *measured;
    }
    if (!catchQuitSignals()) {
        std::fprintf(stderr, "orvane: no signal channel: %s\n", std::strerror(errno));
        return 1;
    }
    // Before anything opens a descriptor: a burst of connections must not starve the host.
    platform::raiseDescriptorLimit();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Answered before anything is written, listened on or run.
    const CommandLine commandLine = CommandLine::parse(arguments);
    switch (commandLine.action) {
    case CommandLine::Action::help:
        std::fputs(CommandLine::usageText().c_str(), stdout);
        return 0;
    case CommandLine::Action::version:
        std::printf("Orvane host %s\n", ORVANE_VERSION);
        return 0;
    case CommandLine::Action::refuse:
        std::fprintf(stderr, "%s\n", commandLine.problem.c_str());
        return CommandLine::usageStatus;
    case CommandLine::Action::run:
        break;
    }
    const auto preference = platform::platformPreferenceFromArguments(commandLine.hostArguments);
    if (!preference) {
        return CommandLine::usageStatus;
    }
    const platform::PlatformChoice choice =
        platform::choosePlatform(*preference, std::getenv("DISPLAY"));
    if (choice.failure) {
        return 1;
    }
    const bool headless = choice.kind == platform::PlatformKind::simulated;
    if (headless) {
        // No screen: the windows exist only in memory.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    // Qt sees its own options only: the host's would be taken for Qt's or passed on as its own.
    std::vector<std::string> toolkitArguments{argv[0]};
    toolkitArguments.insert(toolkitArguments.end(), commandLine.toolkitArguments.begin(),
                            commandLine.toolkitArguments.end());
    std::vector<char*> toolkitArgv;
    for (auto& argument : toolkitArguments) {
        toolkitArgv.push_back(argument.data());
    }
    toolkitArgv.push_back(nullptr);
    int toolkitArgc = static_cast<int>(toolkitArguments.size());
    // The X server found above may be gone by the time the toolkit connects to it, or go before
    // the host can quit in order: that ends as if it had been gone before, not in the toolkit's
    // abort or its exit from inside Xlib.
    std::optional<platform::ToolkitStart> toolkitStart(std::in_place,
                                                       headless ? "" : choice.displayName);
    QApplication application(toolkitArgc, toolkitArgv.data());
    toolkitStart->started();
    QApplication::setApplicationName("Orvane");
    QApplication::setApplicationVersion(ORVANE_VERSION);
    QGuiApplication::setDesktopFileName("orvane");
    const platform::Logger log("OrvaneApp");

    SingleInstance instance(SingleInstance::defaultFolder());
    instance.hasScreen = !headless;
    toolkitStart->ending = [&instance] { instance.letGo(); };
    // A launch that ends before the host runs, with its X server gone meanwhile, ends here: the
    // toolkit's teardown would meet the dead connection and end the process from inside it.
    const auto endLaunch = [&instance, &toolkitStart](int launchStatus) {
        if (platform::toolkitServerLost()) {
            instance.letGo();
            std::fflush(nullptr);
            ::_exit(launchStatus);
        }
        // The lock goes before the toolkit.
        if (toolkitStart) {
            toolkitStart->ending = nullptr;
        }
        return launchStatus;
    };
    // Why this launch serves no tablet for want of the lock: another host may be serving.
    std::optional<std::string> lockRefused;
    switch (instance.claim()) {
    case SingleInstance::Claim::first:
        break;
    case SingleInstance::Claim::handedOver:
        return endLaunch(0);
    case SingleInstance::Claim::hostWithoutScreen:
        return endLaunch(1);
    case SingleInstance::Claim::unanswered:
    case SingleInstance::Claim::failed:
        lockRefused = std::string(SingleInstance::noLockText) + instance.problem();
        if (headless) {
            // Nobody would see a window: the terminal says why.
            log.error("%{public}s", *lockRefused);
            return endLaunch(1);
        }
        // The window says why, and Start refuses with it.
        break;
    }

    std::signal(SIGPIPE, SIG_IGN);

    int status = 0;
    {
        platform::QtRuntime runtime;
        platform::QtApplicationShell windows;
        AppShell shell(windows, headless);
        auto desktop = DesktopPlatform::make(runtime, choice, shell, lockRefused);
        if (!desktop) {
            return endLaunch(1);
        }
        const auto delegate = AppDelegate::make(desktop->environment(), commandLine.hostArguments);
        const std::weak_ptr<AppDelegate> weak = delegate;
        registerAppWindowScenes(windows, *delegate);
        shell.onTerminate = [weak] {
            if (const auto app = weak.lock()) {
                app->terminate();
            }
        };
        // exit(), not quit(): quit() asks every window to close first, and one that refuses
        // (a question without an escape button) would keep the program running for good.
        bool terminated = false;
        delegate->onTerminated = [&terminated] {
            terminated = true;
            QCoreApplication::exit(0);
        };
        // The X server going away under the windows (a logout, a crash) quits as a signal does,
        // before Qt would end the process; the program ends there, with status 0.
        toolkitStart.reset();
        platform::X11ServerLoss::Handlers onServerLoss;
        onServerLoss.quit = [weak] {
            if (const auto app = weak.lock()) {
                app->terminate();
            }
        };
        onServerLoss.quitDone = [&terminated] { return terminated; };
        onServerLoss.ending = [&instance] { instance.letGo(); };
        const platform::X11ServerLoss serverLoss(std::move(onServerLoss), serverLossQuitLimit);
        instance.onReopen = [weak] {
            if (const auto app = weak.lock()) {
                app->handleReopen();
            }
        };
        QSocketNotifier signalWatch(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(&signalWatch, &QSocketNotifier::activated, [weak, &log] {
            char byte = 0;
            if (::read(signalPipe[0], &byte, 1) == 1) {
                log.notice("asked to quit (signal %{public}d)", static_cast<int>(byte));
            }
            if (const auto app = weak.lock()) {
                app->terminate();
            }
        });

        // Asked to quit while launching, before anything was started or shown: nothing to undo.
        if (quitSignal != 0) {
            log.notice("asked to quit (signal %{public}d) while launching",
                       static_cast<int>(quitSignal));
            return endLaunch(0);
        }
        // The tray item first: whether a tray shows it decides what the launch opens.
        AppTray tray(*delegate, windows, headless);
        tray.show();
        delegate->didFinishLaunching();
        bool cannotServe = false;
        if (headless) {
            serveWithoutScreen(*delegate, [weak, &cannotServe] {
                cannotServe = true;
                if (const auto app = weak.lock()) {
                    app->terminate();
                }
            });
        }
        status = QApplication::exec();
        if (cannotServe) {
            status = 1;
        }
        // The windows go before the models they show; closed ones would outlive them.
        windows.deleteWindows();
    }
    return status;
}
