/*
 * Follows the USB device list of adb and keeps reverse rules on one tablet. start() launches a
 * task that awaits pollOnce() in a loop; a poll lists the devices in the background, parses the
 * answer and, for a serial not yet forwarded, has installRules() replace the rules. Results come
 * back through setState(), which informs the observers. The record of rules sits in a shared,
 * locked ReverseRules object, which the background job holds by itself. A generation number from
 * start(), cleared by stop(), tells a late job that it is no longer wanted.
 */
#include "Orvane/link/UsbForwardCoordinator.hpp"

#include "Platform/system/Unicode.hpp"

#include <atomic>
#include <mutex>

namespace orvane {

using platform::CancellationError;
using platform::CancellationToken;
using platform::QualityOfService;

namespace {

// For log lines only: nothing is quoted, so an argument with a space in it reads as two. The child
// process gets the list itself.
std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) {
        if (!text.empty()) {
            text += ' ';
        }
        text += argument;
    }
    return text;
}

// The result is a view into text and lives no longer than that text does. For " ab " with a space
// to trim, first is 1 and last is 2, so two characters from position 1 remain.
std::string_view trimmed(std::string_view text, std::string_view characters) {
    auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

// The first rule names the tablet's side and the second this computer's. Port 9000 gives "reverse
// tcp:9000 tcp:9000", so a connection to port 9000 on the tablet itself arrives at port 9000 here.
// "-s" picks the device when several are attached.
std::vector<std::string> addRuleArguments(const std::string& serial, std::uint16_t port) {
    std::string rule = "tcp:" + std::to_string(port);
    return {"-s", serial, "reverse", rule, rule};
}

// A removal names the tablet's side alone, so the port is given once.
std::vector<std::string> removeRuleArguments(const std::string& serial, std::uint16_t port) {
    return {"-s", serial, "reverse", "--remove", "tcp:" + std::to_string(port)};
}

// Keeps exceptions inside: one that escaped from removeAll() would skip the remaining removals and
// leave the record uncleared.
std::optional<std::string> runQuietly(const AdbRunner& runner,
                                      const std::vector<std::string>& arguments) {
    try {
        return runner(arguments);
    } catch (...) {
        return std::nullopt; // a run that cannot be made is a failed run
    }
}

} // namespace

// Its fields are used only while `lock` is held.
struct UsbForwardCoordinator::ReverseRules {
    std::mutex lock;
    // Filled in the coordinator's constructor, before any job can hold this object.
    std::vector<std::uint16_t> ports;
    // Empty before the first start() and after stop().
    std::optional<std::uint64_t> activeGeneration;
    std::optional<std::string> ruleSerial;
    // Ports for which an add was tried, whether or not it worked; shorter than ports after an
    // early failure, until removeAll() clears it.
    std::vector<std::uint16_t> attemptedPorts;

    // The caller holds the lock throughout, adb runs included, so the removals and additions of
    // two jobs cannot mix. An empty activeGeneration differs from every number, so nothing is
    // installed after stop().
    bool install(const std::string& serial, std::uint64_t generation, const AdbRunner& run) {
        if (activeGeneration != generation) {
            return false;
        }
        removeAll(run);
        // The serial is recorded before the first add, and each port before its own add, so that
        // removeAll() covers a failed attempt as well. If 9000 succeeds and 9001 fails, both are
        // removed.
        ruleSerial = serial;
        for (std::uint16_t port : ports) {
            attemptedPorts.push_back(port);
            if (!runQuietly(run, addRuleArguments(serial, port))) {
                // Nothing half-installed stays behind: the port that failed is removed too.
                removeAll(run);
                return false;
            }
        }
        return true;
    }

    // The removals go to the serial the rules were set on, which may not be the one about to
    // be installed.
    void removeAll(const AdbRunner& run) {
        if (!ruleSerial) {
            return;
        }
        for (std::uint16_t port : attemptedPorts) {
            (void)runQuietly(run, removeRuleArguments(*ruleSerial, port));
        }
        // The record is cleared even when removals failed, as they do for a tablet already
        // unplugged. A second call then does nothing.
        ruleSerial.reset();
        attemptedPorts.clear();
    }
};

std::optional<AdbRunner> UsbForwardCoordinator::bundledAdbRunner(const platform::Bundle& bundle) {
    auto executable = bundle.resource("adb");
    if (!executable) {
        return std::nullopt;
    }
    return adbRunner(*executable);
}

AdbRunner UsbForwardCoordinator::adbRunner(std::filesystem::path executable,
                                           platform::ChildProcessLimits limits) {
    // The callable owns its path and limits and makes its own logger at each call, so it needs no
    // coordinator and can run on a background thread.
    return [executable = std::move(executable),
            limits](const std::vector<std::string>& arguments) -> std::optional<std::string> {
        platform::Logger log{"UsbForward"};
        auto result = platform::runChildProcess(executable, arguments, limits);
        if (result.launchError) {
            log.error("adb launch failed (%s): %s", joined(arguments), *result.launchError);
            return std::nullopt;
        }
        // Tested before the exit status, so a run that was cut short is not logged as an ordinary
        // exit.
        if (result.timedOut) {
            double seconds = std::chrono::duration<double>(limits.timeLimit).count();
            log.error("adb timed out after %.*fs for `%s`; terminated", 0, seconds,
                      joined(arguments));
            return std::nullopt;
        }
        // An absent exit code does not equal 0, so a child ended by a signal goes on to the
        // failure report.
        if (result.exitCode == 0) {
            if (!platform::isValidUtf8(result.standardOutput)) {
                return std::nullopt;
            }
            // A member of a local object is not moved by a plain return; std::move spares a copy
            // of the output.
            return std::move(result.standardOutput);
        }
        // A child ended by a signal reports the signal's number as its status.
        int status = result.exitCode ? *result.exitCode : result.signal.value_or(-1);
        // A view into result.standardError, valid while result lives. If that output is not valid
        // UTF-8 the view stays empty and the log line ends after the command.
        std::string_view errorText;
        if (platform::isValidUtf8(result.standardError)) {
            errorText = trimmed(result.standardError, " \t\n\r\v\f");
        }
        std::string suffix = errorText.empty() ? std::string() : ": " + std::string(errorText);
        log.error("adb exited %d for `%s`%s", status, joined(arguments), suffix);
        return std::nullopt;
    };
}

// After the header, the rows "A1<tab>device", "B2<tab>device" and "C3<tab>unauthorized" give the
// serial A1 and unauthorized true. A ready device and the unauthorized mark can thus appear
// together; pollOnce() then goes by the serial.
ParsedDevices UsbForwardCoordinator::parseDevices(std::string_view output) {
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    // The <= lets a last line without a newline through. For "a\nb" the ends are 1 and 3, and
    // begin then becomes 4, past the size of 3. Blank lines are left out, so they do not count in
    // the size test below.
    while (begin <= output.size()) {
        auto end = output.find('\n', begin);
        if (end == std::string_view::npos) {
            end = output.size();
        }
        if (end > begin) {
            lines.push_back(output.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    ParsedDevices parsed;
    if (lines.size() < 2) {
        return parsed;
    }
    // The first line is the tool's header ("List of devices attached").
    for (std::size_t index = 1; index < lines.size(); ++index) {
        auto line = lines[index];
        auto tab = line.find('\t');
        if (tab == std::string_view::npos) {
            continue;
        }
        auto serial = trimmed(line.substr(0, tab), " \t");
        auto state = trimmed(line.substr(tab + 1), " \t");
        // Network-attached devices and emulators are not on the cable.
        if (serial.find(':') != std::string_view::npos || serial.starts_with("emulator-")) {
            continue;
        }
        // Any other state, such as "offline", counts neither as usable nor as unauthorized.
        if (state == "device") {
            if (!parsed.serial) {
                parsed.serial = std::string(serial);
            }
        } else if (state == "unauthorized") {
            parsed.unauthorized = true;
        }
    }
    return parsed;
}

// The constructor is private, so std::make_shared cannot call it. Shared ownership is required,
// because start() relies on weak_from_this().
std::shared_ptr<UsbForwardCoordinator>
UsbForwardCoordinator::make(platform::Runtime& runtime, std::vector<std::uint16_t> ports,
                            std::optional<AdbRunner> runner) {
    return std::shared_ptr<UsbForwardCoordinator>(
        new UsbForwardCoordinator(runtime, std::move(ports), std::move(runner)));
}

UsbForwardCoordinator::UsbForwardCoordinator(platform::Runtime& runtime,
                                             std::vector<std::uint16_t> ports,
                                             std::optional<AdbRunner> runner)
    : runtime_(runtime)
    , reverseRules_(std::make_shared<ReverseRules>())
    , runAdb_(std::move(runner)) {
    reverseRules_->ports = std::move(ports);
}

// Ends the polling only; removing the rules from the tablet is the work of stop().
UsbForwardCoordinator::~UsbForwardCoordinator() {
    pollTask_.cancel();
}

void UsbForwardCoordinator::start() {
    runtime_.assertMainThread("UsbForwardCoordinator::start");
    if (isPolling()) {
        return;
    }
    // pollTask_ stays empty on this path, so isPolling() remains false and a later start() comes
    // here again.
    if (!runAdb_) {
        log_.error("Bundled adb binary not found; staying in .noDevice.");
        setState(ForwardState::noDevice);
        return;
    }
    std::uint64_t generation;
    {
        // One counter serves all coordinators, and its first number is 1. A restart gets a new
        // number, so a job left from the earlier run does not match. It must be active before the
        // task starts, or the first installation would be refused.
        static std::atomic<std::uint64_t> generations{0};
        generation = ++generations;
        std::lock_guard lock(reverseRules_->lock);
        reverseRules_->activeGeneration = generation;
    }
    // The task holds the coordinator weakly between polls and strongly only during one, so the
    // loop does not keep it alive. The runtime is held by reference and must outlive the task.
    pollTask_ = runtime_.startTask([&rt = runtime_, weak = weak_from_this(),
                                    generation](CancellationToken token) -> QCoro::Task<void> {
        // Each awaitable is made before its co_await: g++ 12 destroys temporaries of a co_await
        // twice.
        while (!token.isCancelled()) {
            if (auto self = weak.lock()) {
                auto poll = self->pollOnce(generation, token);
                co_await poll;
            }
            // The next poll begins two seconds after this one ended.
            try {
                auto waiting = rt.sleep(pollInterval, platform::Clock::continuous, token);
                co_await waiting;
            } catch (const CancellationError&) {
                // The loop's test ends it.
            }
        }
    });
}

QCoro::Task<void> UsbForwardCoordinator::pollOnce(std::uint64_t generation,
                                                  CancellationToken token) {
    if (!runAdb_) {
        log_.error("Bundled adb missing during poll.");
        forwardedSerial_.reset();
        setState(ForwardState::noDevice);
        co_return;
    }
    // Made before the co_await, so that no temporary lives across the suspension (g++ 12
    // destroys such temporaries twice).
    auto listing = runtime_.runInBackground<std::optional<std::string>>(
        QualityOfService::utility, [runner = *runAdb_] { return runQuietly(runner, {"devices"}); });
    auto output = co_await listing;
    // stop() may have run while adb was busy. Without the token test this poll would go on and
    // overwrite the noDevice state set there.
    if (!output || token.isCancelled()) {
        co_return; // a failed run changes nothing; the next poll asks again
    }
    ParsedDevices parsed = parseDevices(*output);
    // Clearing the serial makes a returning tablet count as new, so its rules are installed again
    // after it was unplugged, even if the serial is the same.
    if (!parsed.serial) {
        // The rules stay recorded; the next installation or stop() removes them.
        forwardedSerial_.reset();
        setState(parsed.unauthorized ? ForwardState::unauthorized : ForwardState::noDevice);
        co_return;
    }
    // The same tablet as at the last poll needs no further adb run.
    if (forwardedSerial_ && platform::canonicallyEquivalent(*forwardedSerial_, *parsed.serial)) {
        setState(ForwardState::forwarding);
        co_return;
    }
    auto installation = installRules(*parsed.serial, generation, token);
    bool installed = co_await installation;
    // The serial is recorded only after success, so a failed installation is tried again at the
    // next poll.
    if (installed) {
        forwardedSerial_ = parsed.serial;
        setState(ForwardState::forwarding);
    }
}

QCoro::Task<bool> UsbForwardCoordinator::installRules(std::string serial, std::uint64_t generation,
                                                      CancellationToken token) {
    // The job takes a shared pointer to the rules and copies of everything else, and touches
    // nothing of the coordinator itself.
    auto installation = runtime_.runInBackground<bool>(
        QualityOfService::utility,
        [rules = reverseRules_, runner = *runAdb_, serial = std::move(serial), generation] {
            std::lock_guard lock(rules->lock);
            return rules->install(serial, generation, runner);
        });
    bool installed = co_await installation;
    // The rules may have gone in just before stop() got the lock and removed them. The token then
    // turns the result to false, so pollOnce() does not report forwarding.
    co_return installed && !token.isCancelled();
}

void UsbForwardCoordinator::stop() {
    runtime_.assertMainThread("UsbForwardCoordinator::stop");
    pollTask_.cancel();
    // An empty handle is what isPolling() tests, so start() can run again after this.
    pollTask_ = {};
    if (runAdb_) {
        // Waits for an installation in progress; one that comes after finds no generation.
        std::lock_guard lock(reverseRules_->lock);
        // Clearing the generation and removing the rules under one lock leaves no gap in which a
        // waiting job could add rules again.
        reverseRules_->activeGeneration.reset();
        reverseRules_->removeAll(*runAdb_);
    }
    forwardedSerial_.reset();
    setState(ForwardState::noDevice);
}

// The observer is not called with the present state; read state() for that. Ids start at 1 and are
// not reused after a removal.
std::uint64_t UsbForwardCoordinator::addStateObserver(StateObserver observer) {
    std::uint64_t id = nextObserverId_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void UsbForwardCoordinator::removeStateObserver(std::uint64_t id) {
    observers_.erase(id);
}

// The state is stored before the calls, so an observer that asks state() sees the value it was
// given. Because the loop runs over a copy, an observer removed by another during the round is
// still called in it.
void UsbForwardCoordinator::setState(ForwardState state) {
    state_ = state;
    auto observers = observers_; // an observer may remove itself
    for (auto& [id, observer] : observers) {
        // Calling an empty std::function would throw and cut off the observers after it.
        if (observer) {
            observer(state);
        }
    }
}

} // namespace orvane
