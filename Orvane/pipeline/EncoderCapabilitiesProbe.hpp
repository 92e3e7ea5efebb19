#pragma once

// The measurement of this machine's encoders, kept and served.
//
// A measurement encodes for seconds at every size with several threads and leaves the encoders'
// memory behind, so it runs in a child process: the host's own executable run again with
// `childFlag` and the host's process id, writing its figures to a pipe. Its result is kept in a
// file of the data folder with the identity of the machine and of the encoding libraries; a
// later start of the same identity serves those figures at once and measures nothing. Until a
// measurement has ended the host serves with provisional figures, and each change of the figures
// is announced, so that a tablet being served can be offered what the machine was found to
// sustain.
//
// At most one measurement a launch, and never while a tablet streams: it loads every processor
// for seconds, which the stream would suffer, and the stream's encoding would lower its figures.
// One under way when a tablet begins to stream is stopped and made once none does. The host's
// own work is not counted as the machine being busy; a measurement during which other processes
// kept it busy is served and kept, marked so: the next launch serves it and measures again, and
// a measurement on a quiet machine replaces it.
//
// A kept file that is not such a measurement (not JSON, nested too deep, figures out of bounds,
// hardware that does not open now) is damaged: it is kept aside before a new measurement
// replaces it, and the encoders are measured again.
//
// Which hardware encoders open now is also learnt in a child process, never in the host: a
// driver can be slow or wedged in its first call, and no thread stuck there can be stopped,
// while a child can be ended at its limit; the driver's memory then stays out of the host too.
// Until the answer comes the host serves what is safe without it: the kept figures, or the
// provisional ones with software encoders only. A kept measurement without hardware needs no
// answer and none is asked for. A check that gives no answer (its child ran out of time, ended
// itself, crashed or could not start) learns nothing, not that none opens: the kept figures
// stand, the file as it is, and the next launch asks again.
//
// The child ends itself, with a message on standard error, when its work has made no progress
// for `childStallLimit` (a call that never returns, a lock that a failed allocation left held),
// well before the host's limit would end it without a word.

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
#include <string>
#include <string_view>
#include <variant>

namespace orvane {

struct EncoderMeasurement {
    EncoderCapabilities capabilities;
    // The share of the machine's processors (0 to 1) that other processes used while it ran.
    double othersShare = 0;

    bool operator==(const EncoderMeasurement&) const = default;
};

// Which codecs' hardware encoders open.
struct HardwareEncoders {
    bool h264 = false;
    bool hevc = false;

    bool operator==(const HardwareEncoders&) const = default;
};

// A check of the hardware encoders that came to no answer: it failed, ran out of time, crashed,
// could not start or wrote something else. Nothing is learnt from it, not even that none opens.
struct NoHardwareAnswer {
    std::string reason;

    bool operator==(const NoHardwareAnswer&) const = default;
};

// What asking which hardware encoders open came to.
using HardwareCheck = std::variant<HardwareEncoders, NoHardwareAnswer>;

// A measurement as kept: made on a busy machine (more of it used by others than the probe's
// `busyShare`) or not.
struct KeptMeasurement {
    EncoderMeasurement measurement;
    bool busy = false;

    bool operator==(const KeptMeasurement&) const = default;
};

class EncoderCapabilitiesProbe {
public:
    struct Source {
        // What the measurement depends on; a kept one of another identity is measured again.
        std::function<platform::EncodingIdentity()> identity;
        // Where the measurement is kept; absent (or throwing): nothing is kept or read.
        std::function<std::filesystem::path()> cacheFile;
        // Measures; blocking, run off the main thread. Throws when no figures came, and soon
        // after the token is cancelled (the probe going away, a tablet beginning to stream).
        std::function<EncoderMeasurement(platform::CancellationToken)> measure;
        // Which hardware encoders open now, or no answer and why; blocking, run off the main
        // thread, once a launch at most, and soon back after the token is cancelled. A check
        // that throws gave no answer too. The provisional figures try the hardware setups of
        // those that open only, and a kept measurement that has hardware where none opens now
        // is damaged. No answer changes nothing that is kept: its figures stand, and the next
        // launch asks again. Absent: none opens, known at once.
        std::function<HardwareCheck(platform::CancellationToken)> hardwareOpens;
        // Above this share of the processors used by others, a measurement is kept marked
        // busy, and made again at the next launch.
        double busyShare = 0.5;
    };

    static constexpr std::string_view childFlag = "--measure-encoders";
    // After the host's process id: the child only learns which hardware encoders open.
    static constexpr std::string_view hardwareOnly = "hardware";
    // How long the child's work may go without progress before the child ends itself: well
    // below the host's limits (hardwareCheckLimits, childLimits), far above the longest step
    // (opening an encoder, encoding one picture) on a loaded machine.
    static constexpr std::chrono::milliseconds childStallLimit = std::chrono::seconds(15);
    // The exit code of a child that ended itself for want of progress.
    static constexpr int stalledExitCode = 3;
    static constexpr std::string_view cacheFileName = "encoder-measurement.json";
    // Changes whenever the measurement is made differently, so that older figures are not kept.
    static constexpr std::string_view method = "2";

    EncoderCapabilitiesProbe(platform::Runtime& runtime, Source source);
    // Stops a measurement under way: its process ends; nothing more is served or kept.
    ~EncoderCapabilitiesProbe();
    EncoderCapabilitiesProbe(const EncoderCapabilitiesProbe&) = delete;
    EncoderCapabilitiesProbe& operator=(const EncoderCapabilitiesProbe&) = delete;

    // This machine: kept in `folder`, measured and its hardware encoders tried by
    // `executable` run with `childFlag`.
    static Source thisMachine(platform::ApplicationSupportFolder folder,
                              std::filesystem::path executable = ownExecutable());
    static std::filesystem::path ownExecutable();

    // What the child does: this machine's encoders, unless a test gives other work. Each
    // function calls `progress` whenever it has got on (an encoder opened, a picture encoded).
    using Progress = std::function<void()>;
    struct ChildWork {
        std::function<EncoderCapabilities(const Progress&)> measure;
        std::function<HardwareEncoders(const Progress&)> hardware;
        std::chrono::milliseconds stallLimit = childStallLimit;
    };

    // The child's side, first thing in main(): when the arguments ask for a measurement
    // (`childFlag` and the host's process id, then `hardwareOnly` for the hardware encoders
    // alone), makes it, writes it to standard output as one line of JSON and returns the exit
    // code. Exits with 1 at once when its parent is not the host any more (the host has gone),
    // and with stalledExitCode when the work stops making progress.
    static std::optional<int> runChildIfAsked(int argc, char** argv);
    static std::optional<int> runChildIfAsked(int argc, char** argv, const ChildWork& work);
    // Runs `executable` with `childFlag` and this process's id and reads its figures;
    // cancelling `token` ends the child. Throws std::runtime_error with what went wrong.
    static EncoderMeasurement measureInChild(const std::filesystem::path& executable,
                                             platform::ChildProcessLimits limits = childLimits(),
                                             platform::CancellationToken token = {});
    static platform::ChildProcessLimits childLimits();
    // The same with `hardwareOnly`: which hardware encoders open, or no answer with what went
    // wrong (the child ran out of time, ended itself, crashed, could not be started, was
    // stopped or wrote no answer).
    static HardwareCheck
    hardwareInChild(const std::filesystem::path& executable,
                    platform::ChildProcessLimits limits = hardwareCheckLimits(),
                    platform::CancellationToken token = {});
    static platform::ChildProcessLimits hardwareCheckLimits();

    // A kept file's text: its measurement when it was made under `identity` and this `method`,
    // none when under another. Throws std::runtime_error when the text is damaged: not a kept
    // measurement, nested deeper than the JSON stores allow, figures out of bounds
    // (figuresOutOfBounds), or a hardware encoder that is not in `hardwareNow` (when that is
    // known). A file without the busy mark (written before there was one) holds a measurement
    // of a quiet machine.
    static std::optional<KeptMeasurement> decodeKept(std::string_view text,
                                                     const platform::EncodingIdentity& identity,
                                                     std::optional<HardwareEncoders> hardwareNow);
    static std::string encodeKept(const KeptMeasurement& kept,
                                  const platform::EncodingIdentity& identity);

    // Main thread; never waits on an encoder. The first call serves the kept measurement of
    // this identity at once, or else the provisional figures with software encoders only; then,
    // off the main thread, learns which hardware encoders open (unless the kept figures have
    // none), and measures when nothing was kept, what was kept was measured on a busy machine
    // or has hardware that no longer opens. Later calls do nothing.
    void start();
    // Main thread. Starts, then resumes once the figures are known: kept (and their hardware
    // found to open, or the check of it gave no answer), measured (also when busy) or failed
    // to come (then the provisional ones stay). Never fails.
    QCoro::Task<void> measure();
    // Main thread. Whether a tablet streams now: no measurement starts while one does, and one
    // under way is stopped, to be made once none does.
    void setTabletStreaming(bool streaming);
    // Main thread. The host will serve no tablet: the check or the measurement under way is
    // stopped and none is made later in this launch; the figures served stay, and measure()
    // resumes at once.
    void stop();
    // The figures served now; none before start(). Any thread.
    std::shared_ptr<const EncoderCapabilities> capabilities() const;
    // Main thread. Called on the main thread after each change of the figures served.
    void whenChanged(std::function<void()> listener);

private:
    struct State;
    static QCoro::Task<void> measureOnce(std::shared_ptr<State> state,
                                         platform::CancellationToken token);
    std::shared_ptr<State> state_;
};

} // namespace orvane
