#pragma once

// The measurement of this machine's encoders, kept and served.
//
// A measurement encodes for seconds at every size with several threads and leaves the encoders'
// memory behind, so it runs in a child process: the host's own executable run again with
// `childFlag`, writing its figures to a pipe. Its result is kept in a file of the data folder
// with the identity of the machine and of the encoding libraries; a later start of the same
// identity serves those figures at once and measures nothing. Until a measurement has ended the
// host serves with provisional figures, and each change of the figures is announced, so that a
// tablet being served can be offered what the machine was found to sustain.
//
// A measurement during which other processes kept the machine busy is used (the host serves
// with it) but not kept: it is made again later, and at the next start when it never found the
// machine calm.

#include "Orvane/pipeline/EncoderCapabilities.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/ApplicationSupportFolder.hpp"
#include "Platform/system/ChildProcess.hpp"
#include "Platform/video/EncodingMachine.hpp"

#include <QCoroTask>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace orvane {

struct EncoderMeasurement {
    EncoderCapabilities capabilities;
    // The share of the machine's processors (0 to 1) that other processes used while it ran.
    double othersShare = 0;

    bool operator==(const EncoderMeasurement&) const = default;
};

class EncoderCapabilitiesProbe {
public:
    struct Source {
        // What the measurement depends on; a kept one of another identity is measured again.
        std::function<platform::EncodingIdentity()> identity;
        // Where the measurement is kept; absent (or throwing): nothing is kept or read.
        std::function<std::filesystem::path()> cacheFile;
        // Measures; blocking, run off the main thread. Throws when no figures came, and soon
        // after the token is cancelled (the probe going away, the host quitting).
        std::function<EncoderMeasurement(platform::CancellationToken)> measure;
        // Served until a measurement ends.
        EncoderCapabilities provisional = EncoderCapabilities::provisionalFigures(false);
        // Above this share of the processors used by others, a measurement is not kept, and is
        // made again after `retryDelay`, at most `busyRetries` more times.
        double busyShare = 0.5;
        platform::Duration retryDelay = std::chrono::minutes(2);
        int busyRetries = 2;
    };

    static constexpr std::string_view childFlag = "--measure-encoders";
    static constexpr std::string_view cacheFileName = "encoder-measurement.json";
    // Changes whenever the measurement is made differently, so that older figures are not kept.
    static constexpr std::string_view method = "2";

    EncoderCapabilitiesProbe(platform::Runtime& runtime, Source source);
    // Stops a measurement under way: its process ends; nothing more is served or kept.
    ~EncoderCapabilitiesProbe();
    EncoderCapabilitiesProbe(const EncoderCapabilitiesProbe&) = delete;
    EncoderCapabilitiesProbe& operator=(const EncoderCapabilitiesProbe&) = delete;

    // This machine: kept in `folder`, measured by `executable` run with `childFlag`, provisional
    // figures with the hardware setups where a render node opens.
    static Source thisMachine(platform::ApplicationSupportFolder folder,
                              std::filesystem::path executable = ownExecutable());
    static std::filesystem::path ownExecutable();

    // The child's side, first thing in main(): when the arguments ask for a measurement, makes
    // it, writes it to standard output as one line of JSON and returns the exit code.
    static std::optional<int> runChildIfAsked(int argc, char** argv);
    // Runs `executable` with `childFlag` and reads its figures; cancelling `token` ends the
    // child. Throws std::runtime_error with what went wrong.
    static EncoderMeasurement measureInChild(const std::filesystem::path& executable,
                                             platform::ChildProcessLimits limits = childLimits(),
                                             platform::CancellationToken token = {});
    static platform::ChildProcessLimits childLimits();

    // Main thread. The first call serves the kept measurement of this identity at once, or
    // else the provisional figures and starts measuring; later calls do nothing.
    void start();
    // Main thread. Starts, then resumes once the figures are known: kept, measured (also when
    // busy) or failed to come (then the provisional ones stay). Never fails.
    QCoro::Task<void> measure();
    // The figures served now; none before start(). Any thread.
    std::shared_ptr<const EncoderCapabilities> capabilities() const;
    // Main thread. Called on the main thread after each change of the figures served.
    void whenChanged(std::function<void()> listener);

private:
    struct State;
    static QCoro::Task<void> measureRounds(std::shared_ptr<State> state,
                                           platform::CancellationToken token);
    std::shared_ptr<State> state_;
};

} // namespace orvane
