#include "Orvane/pipeline/EncoderCapabilitiesProbe.hpp"

#include "Platform/system/AtomicFile.hpp"
#include "Platform/system/FileError.hpp"
#include "Platform/system/JsonNesting.hpp"
#include "Platform/system/KeepAside.hpp"
#include "Platform/system/Log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

namespace orvane {
namespace {

const platform::Logger& capabilitiesLog() {
    static const platform::Logger log{"EncoderCapabilities"};
    return log;
}

std::uint64_t steadyMillis() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

nlohmann::json identityJson(const platform::EncodingIdentity& identity) {
    nlohmann::json value = nlohmann::json::object();
    for (const auto& [key, text] : identity) {
        value[key] = text;
    }
    return value;
}

std::string lastLine(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) {
        --end;
    }
    const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1));
}

// A process id as the host passes it: a whole number above 0 and nothing else.
std::optional<pid_t> parsePid(std::string_view text) {
    pid_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value <= 0) {
        return std::nullopt;
    }
    return value;
}

bool anyHardware(const EncoderCapabilities& capabilities) {
    return capabilities.h264.hardwareOpens || capabilities.hevc.hardwareOpens;
}

// Why figures cannot be this machine's now: hardware that they have and that does not open.
std::optional<std::string> hardwareGone(const EncoderCapabilities& capabilities,
                                        HardwareEncoders now) {
    for (const auto& [codec, opens] :
         {std::pair{VideoCodec::h264, now.h264}, {VideoCodec::hevc, now.hevc}}) {
        if (capabilities.of(codec).hardwareOpens && !opens) {
            return std::string(videoCodecText(codec)) +
                   " hardware that does not open on this machine";
        }
    }
    return std::nullopt;
}

std::string hardwareText(HardwareEncoders hardware) {
    const auto opens = [](bool open) { return open ? "opens" : "does not open"; };
    return std::string("h264 ") + opens(hardware.h264) + ", hevc " + opens(hardware.hevc);
}

// The measuring child's watchdog. Its state is trivially destructible and lives as long as the
// process, so that the watching thread may read it while main() returns and exit() runs.
// Once the thread runs it makes only async-signal-safe calls: the stuck thread may hold the
// allocator's or stdio's locks, which is how it can be stuck (a failed allocation under an
// address-space limit leaves a library's lock held).
struct StallWatch {
    std::atomic<std::int64_t> lastProgress{0};
    std::int64_t limitNanos = 0;
    std::array<char, 256> message{};
    std::size_t messageLength = 0;
};
StallWatch stallWatch;

std::int64_t monotonicNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void progressed() {
    stallWatch.lastProgress.store(monotonicNanos(), std::memory_order_relaxed);
}

void* watchForStalls(void*) {
    // Looks ten times within the limit, at least every second.
    const std::int64_t period =
        std::clamp<std::int64_t>(stallWatch.limitNanos / 10, 1'000'000, 1'000'000'000);
    for (;;) {
        timespec nap{static_cast<time_t>(period / 1'000'000'000),
                     static_cast<long>(period % 1'000'000'000)};
        ::nanosleep(&nap, nullptr);
        const std::int64_t quiet =
            monotonicNanos() - stallWatch.lastProgress.load(std::memory_order_relaxed);
        if (quiet <= stallWatch.limitNanos) {
            continue;
        }
        for (std::size_t written = 0; written < stallWatch.messageLength;) {
            const ssize_t wrote = ::write(STDERR_FILENO, stallWatch.message.data() + written,
                                          stallWatch.messageLength - written);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                break;
            }
            written += static_cast<std::size_t>(wrote);
        }
        ::_exit(EncoderCapabilitiesProbe::stalledExitCode);
    }
    return nullptr;
}

// Starts the watchdog, which writes `message` and ends the process once `limit` has passed
// without progressed(). The system's reason when it could not be started.
std::optional<std::string> startStallWatch(std::chrono::milliseconds limit,
                                           const std::string& message) {
    stallWatch.messageLength = std::min(message.size(), stallWatch.message.size());
    std::memcpy(stallWatch.message.data(), message.data(), stallWatch.messageLength);
    stallWatch.limitNanos = std::chrono::nanoseconds(limit).count();
    progressed();
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // A small stack: under an address-space limit the default (the stack limit, often 8 MB)
    // may not be had.
    ::pthread_attr_setstacksize(&attributes, std::max<std::size_t>(PTHREAD_STACK_MIN, 256 * 1024));
    pthread_t thread;
    const int error = ::pthread_create(&thread, &attributes, watchForStalls, nullptr);
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
        return std::string(std::strerror(error));
    }
    return std::nullopt;
}

std::string secondsText(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000);
    return text;
}

} // namespace

std::optional<KeptMeasurement>
EncoderCapabilitiesProbe::decodeKept(std::string_view text,
                                     const platform::EncodingIdentity& identity,
                                     std::optional<HardwareEncoders> hardwareNow) {
    // Copying or comparing a parsed document recurses once per level: a deep one is refused
    // before it is parsed (throws std::runtime_error).
    platform::checkJsonNesting(text);
    nlohmann::json file;
    try {
        file = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        throw std::runtime_error(std::string("not JSON: ") + error.what());
    }
    if (!file.is_object()) {
        throw std::runtime_error("not a JSON object");
    }
    const auto kept = file.find("identity");
    if (kept == file.end() || !kept->is_object()) {
        throw std::runtime_error("no identity");
    }
    auto expected = identity;
    expected["measurement"] = std::string(method);
    if (*kept != identityJson(expected)) {
        return std::nullopt;
    }
    const auto figures = file.find("capabilities");
    if (figures == file.end()) {
        throw std::runtime_error("no figures");
    }
    auto capabilities = capabilitiesFromJson(*figures);
    if (!capabilities) {
        throw std::runtime_error("the figures are not readable");
    }
    if (auto why = figuresOutOfBounds(*capabilities)) {
        throw std::runtime_error("figures out of bounds: " + *why);
    }
    if (hardwareNow) {
        if (auto why = hardwareGone(*capabilities, *hardwareNow)) {
            throw std::runtime_error(*why);
        }
    }
    KeptMeasurement measurement;
    measurement.measurement.capabilities = std::move(*capabilities);
    if (const auto busy = file.find("busy"); busy != file.end()) {
        if (!busy->is_boolean()) {
            throw std::runtime_error("the busy mark is not a flag");
        }
        measurement.busy = busy->get<bool>();
    }
    if (const auto others = file.find("othersShare"); others != file.end()) {
        if (!others->is_number() || !std::isfinite(others->get<double>())) {
            throw std::runtime_error("the others' share is not a number");
        }
        measurement.measurement.othersShare = std::clamp(others->get<double>(), 0.0, 1.0);
    }
    return measurement;
}

std::string EncoderCapabilitiesProbe::encodeKept(const KeptMeasurement& kept,
                                                 const platform::EncodingIdentity& identity) {
    auto stored = identity;
    stored["measurement"] = std::string(method);
    const nlohmann::json file{{"identity", identityJson(stored)},
                              {"capabilities", capabilitiesJson(kept.measurement.capabilities)},
                              {"othersShare", kept.measurement.othersShare},
                              {"busy", kept.busy}};
    return file.dump(2) + "\n";
}

struct EncoderCapabilitiesProbe::State {
    State(platform::Runtime& r, Source s)
        : runtime(r)
        , source(std::move(s))
        , known(r)
        , tabletLeft(r) {
        tabletLeft.resolve();
    }

    platform::Runtime& runtime;
    Source source;
    bool started = false;
    platform::EncodingIdentity identity;
    // Which hardware encoders open now, once known.
    std::optional<HardwareEncoders> hardwareNow;
    // What was read from the file at the start, when it was of this identity.
    std::optional<KeptMeasurement> kept;
    // The file was there but damaged: kept aside before it is replaced.
    bool setAsidePending = false;
    // Resolved once the figures are known (or failed to come).
    platform::Completion<void> known;
    // The measuring task, while one runs.
    platform::TaskHandle measuring;
    // Main thread. Resolved while no tablet streams; a new one each time one begins to.
    bool tabletStreaming = false;
    platform::Completion<void> tabletLeft;
    // Stops the measurement under way when a tablet begins to stream.
    std::optional<platform::CancellationSource> run;
    std::vector<std::function<void()>> listeners;
    mutable std::mutex mutex;
    std::shared_ptr<const EncoderCapabilities> capabilities;

    // Whether the figures changed.
    bool serve(EncoderCapabilities figures) {
        auto served = std::make_shared<const EncoderCapabilities>(std::move(figures));
        {
            std::lock_guard lock(mutex);
            if (capabilities && *capabilities == *served) {
                return false;
            }
            capabilities = std::move(served);
        }
        // Copied: a listener may add another.
        const auto called = listeners;
        for (const auto& listener : called) {
            listener();
        }
        return true;
    }

    // Until a measurement: the software encoders, and the hardware ones once found to open.
    void serveProvisional() {
        const HardwareEncoders hardware = hardwareNow.value_or(HardwareEncoders{});
        const EncoderCapabilities provisional =
            EncoderCapabilities::provisionalFigures(hardware.h264, hardware.hevc);
        if (serve(provisional)) {
            capabilitiesLog().notice("serving while the encoders are measured: %{public}s",
                                     provisional.description());
        }
    }

    // Main thread: what the check of the hardware encoders came to. Whether a measurement is
    // wanted.
    bool takeHardware(const HardwareCheck& check) {
        if (const auto* none = std::get_if<NoHardwareAnswer>(&check)) {
            // Nothing learnt: a slow driver on a busy machine is no reason to throw kept figures
            // away, nor to keep figures without hardware that would never be asked about again.
            if (!kept) {
                capabilitiesLog().error("the check of the hardware encoders gave no answer; "
                                        "serving without them until the encoders are measured: "
                                        "%{public}s",
                                        none->reason);
                return true;
            }
            if (kept->busy) {
                capabilitiesLog().error("the check of the hardware encoders gave no answer; the "
                                        "kept figures stand until the encoders are measured "
                                        "again: %{public}s",
                                        none->reason);
            } else {
                capabilitiesLog().error("the check of the hardware encoders gave no answer; the "
                                        "kept figures stand, and the next launch asks again: "
                                        "%{public}s",
                                        none->reason);
            }
            known.resolve();
            return kept->busy;
        }
        const HardwareEncoders found = std::get<HardwareEncoders>(check);
        capabilitiesLog().notice("hardware encoders: %{public}s", hardwareText(found));
        hardwareNow = found;
        if (kept) {
            if (auto why = hardwareGone(kept->measurement.capabilities, found)) {
                capabilitiesLog().error("the kept measurement of the encoders is damaged; "
                                        "measuring again: %{public}s",
                                        why->c_str());
                kept.reset();
                setAsidePending = true;
                serveProvisional();
                return true;
            }
            known.resolve();
            return kept->busy;
        }
        serveProvisional();
        return true;
    }

    std::optional<std::filesystem::path> cachePath() const {
        if (!source.cacheFile) {
            return std::nullopt;
        }
        try {
            return source.cacheFile();
        } catch (const std::exception& error) {
            capabilitiesLog().error("the encoders' measurement can't be kept: %{public}s",
                                    error.what());
            return std::nullopt;
        }
    }

    void readKept() {
        const auto path = cachePath();
        if (!path) {
            return;
        }
        try {
            kept = decodeKept(platform::readTextFile(*path, 1 << 20), identity, hardwareNow);
            if (!kept) {
                capabilitiesLog().notice(
                    "the encoders were measured on another machine or with other libraries; "
                    "measuring again");
            }
            return;
        } catch (const platform::FileError& error) {
            if (error.errorCase() == platform::FileError::Case::notFound) {
                return;
            }
            capabilitiesLog().error("the kept measurement of the encoders can't be read; "
                                    "measuring again: %{public}s",
                                    error.description());
        } catch (const std::runtime_error& error) {
            capabilitiesLog().error("the kept measurement of the encoders is damaged; "
                                    "measuring again: %{public}s",
                                    error.what());
        }
        setAsidePending = true;
    }

    void keep(const KeptMeasurement& measurement) {
        const auto path = cachePath();
        if (!path) {
            return;
        }
        try {
            if (setAsidePending) {
                // Kept when it can be, never at the price of every later measurement.
                std::error_code ignored;
                if (std::filesystem::symlink_status(*path, ignored).type() !=
                    std::filesystem::file_type::not_found) {
                    try {
                        const auto aside = platform::keepUnreadableFile(*path);
                        capabilitiesLog().notice(
                            "kept the damaged measurement of the encoders as %{public}s",
                            aside.string());
                    } catch (const std::exception& error) {
                        capabilitiesLog().error("could not keep the damaged measurement of the "
                                                "encoders; replacing it: %{public}s",
                                                error.what());
                    }
                }
                setAsidePending = false;
            }
            platform::writeFileAtomically(*path, encodeKept(measurement, identity));
            kept = measurement;
        } catch (const std::exception& error) {
            capabilitiesLog().error("the encoders' measurement can't be kept: %{public}s",
                                    error.what());
        }
    }

    // Serves and keeps what a measurement found, unless it cannot be a measurement of this
    // machine, or it was made on a busier machine than the one kept.
    void take(const EncoderMeasurement& measured) {
        if (auto why = figuresOutOfBounds(measured.capabilities)) {
            capabilitiesLog().error("the encoders' measurement can't be used: %{public}s",
                                    why->c_str());
            return;
        }
        const bool busy = measured.othersShare > source.busyShare;
        if (busy && kept && kept->busy && kept->measurement.othersShare < measured.othersShare) {
            capabilitiesLog().notice("the machine was busier than when the encoders were "
                                     "measured before; those figures stay");
            return;
        }
        if (busy) {
            capabilitiesLog().notice("the machine was busy while the encoders were measured; "
                                     "measuring again at the next launch");
        }
        serve(measured.capabilities);
        keep({measured, busy});
    }
};

EncoderCapabilitiesProbe::EncoderCapabilitiesProbe(platform::Runtime& runtime, Source source)
    : state_(std::make_shared<State>(runtime, std::move(source))) {}

EncoderCapabilitiesProbe::~EncoderCapabilitiesProbe() {
    state_->measuring.cancel();
}

std::filesystem::path EncoderCapabilitiesProbe::ownExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : path;
}

platform::ChildProcessLimits EncoderCapabilitiesProbe::childLimits() {
    platform::ChildProcessLimits limits;
    // Every size of both codecs at a few seconds at most each, on a busy machine; past that the
    // provisional figures stay.
    limits.timeLimit = std::chrono::seconds(120);
    return limits;
}

platform::ChildProcessLimits EncoderCapabilitiesProbe::hardwareCheckLimits() {
    platform::ChildProcessLimits limits;
    // Two encoders opened and closed, a second at most on a healthy driver; the child ends
    // itself first when one hangs (childStallLimit).
    limits.timeLimit = std::chrono::seconds(30);
    return limits;
}

EncoderCapabilitiesProbe::Source
EncoderCapabilitiesProbe::thisMachine(platform::ApplicationSupportFolder folder,
                                      std::filesystem::path executable) {
    Source source;
    source.identity = platform::encodingIdentity;
    source.cacheFile = [folder = std::move(folder)] { return folder.file(cacheFileName); };
    source.measure = [executable](platform::CancellationToken token) {
        return measureInChild(executable, childLimits(), std::move(token));
    };
    source.hardwareOpens = [executable](platform::CancellationToken token) {
        return hardwareInChild(executable, hardwareCheckLimits(), std::move(token));
    };
    return source;
}

std::optional<int> EncoderCapabilitiesProbe::runChildIfAsked(int argc, char** argv) {
    ChildWork work;
    work.measure = [](const Progress& progress) {
        EncoderProbeOptions options;
        options.progress = progress;
        return measureEncoders(CompressionSessionFactory::standard(), std::move(options));
    };
    // A render node that opens may still have no encoder (a display-only device, a driver
    // without encoding): an encoder is opened.
    work.hardware = [](const Progress& progress) {
        const auto factory = CompressionSessionFactory::standard();
        HardwareEncoders found;
        found.h264 = hardwareEncoderOpens(factory, VideoCodec::h264);
        progress();
        found.hevc = hardwareEncoderOpens(factory, VideoCodec::hevc);
        progress();
        return found;
    };
    return runChildIfAsked(argc, argv, work);
}

std::optional<int> EncoderCapabilitiesProbe::runChildIfAsked(int argc, char** argv,
                                                             const ChildWork& work) {
    if (argc < 2 || argv[1] != childFlag) {
        return std::nullopt;
    }
    // Nobody reads the figures once the host has gone.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const bool onlyHardware = argc == 4 && argv[3] == hardwareOnly;
    const char* const failed = onlyHardware ? "the hardware encoders could not be checked"
                                            : "the encoders could not be measured";
    const std::optional<pid_t> host = argc >= 3 ? parsePid(argv[2]) : std::nullopt;
    if (!host) {
        std::fprintf(stderr, "%s: no host process id\n", failed);
        return 2;
    }
    if (argc > 4 || (argc == 4 && !onlyHardware)) {
        std::fprintf(stderr, "%s: unknown request\n", failed);
        return 2;
    }
    // The host went before the death signal was asked for: this process has another parent
    // now. (Compared with the host's id: the host may itself be process 1, in a container.)
    if (::getppid() != *host) {
        std::fprintf(stderr, "%s: the host has gone\n", failed);
        return 1;
    }
    if (const auto why =
            startStallWatch(work.stallLimit, std::string(failed) + ": no progress in " +
                                                 secondsText(work.stallLimit) + "\n")) {
        std::fprintf(stderr, "%s: no watchdog: %s\n", failed, why->c_str());
        return 1;
    }
    const Progress progress = progressed;
    try {
        nlohmann::json line;
        if (onlyHardware) {
            const HardwareEncoders found = work.hardware(progress);
            line = {{"hardware", {{"h264", found.h264}, {"hevc", found.hevc}}}};
        } else {
            const std::uint64_t start = steadyMillis();
            const double ticks = platform::processorTicksPerSecond();
            // The host's own work (a stream it encodes) is not the machine being busy.
            const platform::ProcessorSample before = platform::sampleProcessors(*host);
            const EncoderCapabilities figures = work.measure(progress);
            const platform::ProcessorSample after = platform::sampleProcessors(*host);
            line = {{"capabilities", capabilitiesJson(figures)},
                    {"othersShare", platform::othersShare(before, after, ticks)},
                    {"millis", steadyMillis() - start}};
        }
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", failed, error.what());
        return 1;
    }
}

namespace {

// Runs the measuring child with `arguments` after the flag and this process's id, and reads the
// JSON of its last line of output (null when that is not JSON).
nlohmann::json childsLine(const std::filesystem::path& executable,
                          std::vector<std::string> arguments,
                          const platform::ChildProcessLimits& limits,
                          const platform::CancellationToken& token) {
    arguments.insert(arguments.begin(), {std::string(EncoderCapabilitiesProbe::childFlag),
                                         std::to_string(::getpid())});
    const platform::ChildProcessResult result =
        platform::runChildProcess(executable, arguments, limits, token);
    if (!result.launched()) {
        throw std::runtime_error("the measuring process could not be started: " +
                                 *result.launchError);
    }
    if (!result.succeeded()) {
        std::string how = result.cancelled  ? "was stopped"
                          : result.timedOut ? "ran out of time"
                          : result.signal ? "was ended by signal " + std::to_string(*result.signal)
                          : result.exitCode ? "exited with " + std::to_string(*result.exitCode)
                                            : "ended";
        const std::string said = lastLine(result.standardError);
        throw std::runtime_error("the measuring process " + how +
                                 (said.empty() ? "" : ": " + said));
    }
    try {
        return nlohmann::json::parse(lastLine(result.standardOutput));
    } catch (const nlohmann::json::exception&) {
        return nullptr;
    }
}

} // namespace

EncoderMeasurement EncoderCapabilitiesProbe::measureInChild(const std::filesystem::path& executable,
                                                            platform::ChildProcessLimits limits,
                                                            platform::CancellationToken token) {
    const nlohmann::json line = childsLine(executable, {}, limits, token);
    try {
        auto figures = capabilitiesFromJson(line.at("capabilities"));
        const double others = line.at("othersShare").get<double>();
        if (figures && std::isfinite(others)) {
            return {std::move(*figures), std::clamp(others, 0.0, 1.0)};
        }
    } catch (const nlohmann::json::exception&) {
    }
    throw std::runtime_error("the measuring process wrote no figures");
}

HardwareCheck EncoderCapabilitiesProbe::hardwareInChild(const std::filesystem::path& executable,
                                                        platform::ChildProcessLimits limits,
                                                        platform::CancellationToken token) {
    nlohmann::json line;
    try {
        line = childsLine(executable, {std::string(hardwareOnly)}, limits, token);
    } catch (const std::exception& error) {
        return NoHardwareAnswer{error.what()};
    }
    try {
        const nlohmann::json& hardware = line.at("hardware");
        const nlohmann::json& h264 = hardware.at("h264");
        const nlohmann::json& hevc = hardware.at("hevc");
        if (h264.is_boolean() && hevc.is_boolean()) {
            return HardwareEncoders{h264.get<bool>(), hevc.get<bool>()};
        }
    } catch (const nlohmann::json::exception&) {
    }
    return NoHardwareAnswer{"the measuring process wrote no answer on the hardware encoders"};
}

void EncoderCapabilitiesProbe::start() {
    const auto state = state_;
    state->runtime.assertMainThread("EncoderCapabilitiesProbe::start");
    if (state->started) {
        return;
    }
    state->started = true;
    if (state->source.identity) {
        state->identity = state->source.identity();
    }
    // Nothing to ask: none opens, known now.
    if (!state->source.hardwareOpens) {
        state->hardwareNow = HardwareEncoders{};
    }
    state->readKept();
    if (state->kept) {
        const EncoderCapabilities& figures = state->kept->measurement.capabilities;
        // Hardware that the kept figures have is served until found not to open: at worst a
        // session's hardware setups fail, and the software one follows.
        const bool standing = state->hardwareNow || !anyHardware(figures);
        if (!state->kept->busy && standing) {
            capabilitiesLog().notice("encoders as measured before: %{public}s",
                                     figures.description());
            state->serve(figures);
            state->known.resolve();
            return;
        }
        if (state->kept->busy) {
            capabilitiesLog().notice("encoders as measured before on a busy machine, measured "
                                     "again once no tablet streams: %{public}s",
                                     figures.description());
        } else {
            capabilitiesLog().notice("encoders as measured before, while their hardware is "
                                     "tried: %{public}s",
                                     figures.description());
        }
        state->serve(figures);
        if (standing) {
            state->known.resolve();
        }
    } else {
        state->serveProvisional();
    }
    state->measuring = state->runtime.startTask(
        [state](platform::CancellationToken token) { return measureOnce(state, token); });
}

void EncoderCapabilitiesProbe::setTabletStreaming(bool streaming) {
    const auto& state = state_;
    state->runtime.assertMainThread("EncoderCapabilitiesProbe::setTabletStreaming");
    if (state->tabletStreaming == streaming) {
        return;
    }
    state->tabletStreaming = streaming;
    if (!streaming) {
        state->tabletLeft.resolve();
        return;
    }
    state->tabletLeft = platform::Completion<void>(state->runtime);
    if (state->run) {
        state->run->cancel();
    }
}

void EncoderCapabilitiesProbe::stop() {
    const auto& state = state_;
    state->runtime.assertMainThread("EncoderCapabilitiesProbe::stop");
    // A probe never started starts nothing later; one stopped takes no figures that come late.
    state->started = true;
    state->measuring.cancel();
    state->known.resolve();
}

QCoro::Task<void> EncoderCapabilitiesProbe::measureOnce(std::shared_ptr<State> state,
                                                        platform::CancellationToken token) {
    if (!state->hardwareNow) {
        // Off the main thread and, for this machine, in a child that its limit ends: a driver
        // may take its time, or never answer.
        const auto check = state->source.hardwareOpens;
        std::function<HardwareCheck()> work = [check, token]() -> HardwareCheck {
            try {
                return check(token);
            } catch (const std::exception& error) {
                return NoHardwareAnswer{error.what()};
            } catch (...) {
                return NoHardwareAnswer{"the check failed"};
            }
        };
        const auto checking = state->runtime.runInBackground<HardwareCheck>(
            platform::QualityOfService::utility, work);
        const HardwareCheck found = co_await checking;
        // Once stopped, the listeners (and whoever made the probe) may be gone.
        if (token.isCancelled()) {
            state->known.resolve();
            co_return;
        }
        const bool wanted = state->takeHardware(found);
        if (!wanted) {
            co_return;
        }
    }
    const auto measure = state->source.measure;
    for (;;) {
        if (state->tabletStreaming) {
            capabilitiesLog().notice("the encoders are measured once no tablet streams");
        }
        while (state->tabletStreaming && !token.isCancelled()) {
            const platform::Completion<void> left = state->tabletLeft;
            // The probe going away ends the wait too.
            const platform::CancellationRegistration stop =
                token.onCancel([left] { left.resolve(); });
            co_await left;
        }
        if (token.isCancelled()) {
            break;
        }
        const platform::CancellationSource run;
        state->run = run;
        const platform::CancellationRegistration stopRun = token.onCancel([run] {
            platform::CancellationSource stopped = run;
            stopped.cancel();
        });
        std::function<std::optional<EncoderMeasurement>()> work =
            [measure, runToken = run.token()]() -> std::optional<EncoderMeasurement> {
            const std::uint64_t start = steadyMillis();
            try {
                EncoderMeasurement measured = measure(runToken);
                capabilitiesLog().notice(
                    "encoders measured in %{public}d ms, %{public}d %% of the processors used by "
                    "others: %{public}s",
                    static_cast<int>(steadyMillis() - start),
                    static_cast<int>(std::lround(measured.othersShare * 100)),
                    measured.capabilities.description());
                return measured;
            } catch (const std::exception& error) {
                if (runToken.isCancelled()) {
                    capabilitiesLog().notice("the measurement of the encoders was stopped");
                } else {
                    capabilitiesLog().error("the encoders could not be measured: %{public}s",
                                            error.what());
                }
                return std::nullopt;
            }
        };
        const auto measuring = state->runtime.runInBackground<std::optional<EncoderMeasurement>>(
            platform::QualityOfService::utility, work);
        const std::optional<EncoderMeasurement> measured = co_await measuring;
        state->run.reset();
        // Once stopped, the listeners (and whoever made the probe) may be gone.
        if (token.isCancelled()) {
            break;
        }
        // A tablet began to stream: made again once none does.
        if (run.isCancelled()) {
            continue;
        }
        if (measured) {
            state->take(*measured);
        }
        break;
    }
    state->known.resolve();
}

QCoro::Task<void> EncoderCapabilitiesProbe::measure() {
    start();
    const platform::Completion<void> known = state_->known;
    co_await known;
}

std::shared_ptr<const EncoderCapabilities> EncoderCapabilitiesProbe::capabilities() const {
    std::lock_guard lock(state_->mutex);
    return state_->capabilities;
}

void EncoderCapabilitiesProbe::whenChanged(std::function<void()> listener) {
    state_->listeners.push_back(std::move(listener));
}

} // namespace orvane
