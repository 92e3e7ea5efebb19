#include "Orvane/pipeline/EncoderCapabilitiesProbe.hpp"

#include "Platform/system/AtomicFile.hpp"
#include "Platform/system/FileError.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/video/LibavCompressionSession.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <sys/prctl.h>
#include <unistd.h>
#include <utility>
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

} // namespace

struct EncoderCapabilitiesProbe::State {
    State(platform::Runtime& r, Source s)
        : runtime(r)
        , source(std::move(s))
        , known(r) {}

    platform::Runtime& runtime;
    Source source;
    bool started = false;
    platform::EncodingIdentity identity;
    // Resolved once the figures are known (or failed to come).
    platform::Completion<void> known;
    // The measuring task, while one runs.
    platform::TaskHandle measuring;
    std::vector<std::function<void()>> listeners;
    mutable std::mutex mutex;
    std::shared_ptr<const EncoderCapabilities> capabilities;

    void serve(EncoderCapabilities figures) {
        auto served = std::make_shared<const EncoderCapabilities>(std::move(figures));
        {
            std::lock_guard lock(mutex);
            if (capabilities && *capabilities == *served) {
                return;
            }
            capabilities = std::move(served);
        }
        // Copied: a listener may add another.
        const auto called = listeners;
        for (const auto& listener : called) {
            listener();
        }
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

    std::optional<EncoderCapabilities> kept() const {
        const auto path = cachePath();
        if (!path) {
            return std::nullopt;
        }
        try {
            const nlohmann::json file =
                nlohmann::json::parse(platform::readTextFile(*path, 1 << 20));
            if (!file.is_object() ||
                file.value("identity", nlohmann::json()) != identityJson(identity)) {
                capabilitiesLog().notice(
                    "the encoders were measured on another machine or with other libraries; "
                    "measuring again");
                return std::nullopt;
            }
            auto figures = capabilitiesFromJson(file.value("capabilities", nlohmann::json()));
            if (!figures) {
                capabilitiesLog().error("the kept measurement of the encoders is not readable; "
                                        "measuring again");
            }
            return figures;
        } catch (const platform::FileError& error) {
            if (error.errorCase() != platform::FileError::Case::notFound) {
                capabilitiesLog().error("the kept measurement of the encoders can't be read: "
                                        "%{public}s",
                                        error.description());
            }
        } catch (const nlohmann::json::exception& error) {
            capabilitiesLog().error("the kept measurement of the encoders is not JSON: %{public}s",
                                    error.what());
        }
        return std::nullopt;
    }

    void keep(const EncoderMeasurement& measurement) const {
        const auto path = cachePath();
        if (!path) {
            return;
        }
        const nlohmann::json file{{"identity", identityJson(identity)},
                                  {"capabilities", capabilitiesJson(measurement.capabilities)},
                                  {"othersShare", measurement.othersShare}};
        try {
            platform::writeFileAtomically(*path, file.dump(2) + "\n");
        } catch (const std::exception& error) {
            capabilitiesLog().error("the encoders' measurement can't be kept: %{public}s",
                                    error.what());
        }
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

EncoderCapabilitiesProbe::Source
EncoderCapabilitiesProbe::thisMachine(platform::ApplicationSupportFolder folder,
                                      std::filesystem::path executable) {
    Source source;
    source.identity = platform::encodingIdentity;
    source.cacheFile = [folder = std::move(folder)] { return folder.file(cacheFileName); };
    source.measure = [executable = std::move(executable)](platform::CancellationToken token) {
        return measureInChild(executable, childLimits(), std::move(token));
    };
    source.provisional = EncoderCapabilities::provisionalFigures(
        platform::anyRenderNodeOpens(platform::LibavEncoderOptions::defaultRenderNodes()));
    return source;
}

std::optional<int> EncoderCapabilitiesProbe::runChildIfAsked(int argc, char** argv) {
    if (argc < 2 || argv[1] != childFlag) {
        return std::nullopt;
    }
    // Nobody reads the figures once the host has gone.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) {
        return 1;
    }
    try {
        const std::uint64_t start = steadyMillis();
        const double ticks = platform::processorTicksPerSecond();
        const platform::ProcessorSample before = platform::sampleProcessors();
        const EncoderCapabilities figures = measureEncoders(CompressionSessionFactory::standard());
        const platform::ProcessorSample after = platform::sampleProcessors();
        const nlohmann::json line{{"capabilities", capabilitiesJson(figures)},
                                  {"othersShare", platform::othersShare(before, after, ticks)},
                                  {"millis", steadyMillis() - start}};
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "the encoders could not be measured: %s\n", error.what());
        return 1;
    }
}

EncoderMeasurement EncoderCapabilitiesProbe::measureInChild(const std::filesystem::path& executable,
                                                            platform::ChildProcessLimits limits,
                                                            platform::CancellationToken token) {
    const platform::ChildProcessResult result =
        platform::runChildProcess(executable, {std::string(childFlag)}, limits, token);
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
        const nlohmann::json line = nlohmann::json::parse(lastLine(result.standardOutput));
        auto figures = capabilitiesFromJson(line.at("capabilities"));
        const double others = line.at("othersShare").get<double>();
        if (figures && std::isfinite(others)) {
            return {std::move(*figures), std::clamp(others, 0.0, 1.0)};
        }
    } catch (const nlohmann::json::exception&) {
    }
    throw std::runtime_error("the measuring process wrote no figures");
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
    state->identity["measurement"] = std::string(method);
    if (auto kept = state->kept()) {
        capabilitiesLog().notice("encoders as measured before: %{public}s", kept->description());
        state->serve(std::move(*kept));
        state->known.resolve();
        return;
    }
    capabilitiesLog().notice("serving while the encoders are measured: %{public}s",
                             state->source.provisional.description());
    state->serve(state->source.provisional);
    state->measuring = state->runtime.startTask(
        [state](platform::CancellationToken token) { return measureRounds(state, token); });
}

QCoro::Task<void> EncoderCapabilitiesProbe::measureRounds(std::shared_ptr<State> state,
                                                          platform::CancellationToken token) {
    const auto source = state->source;
    for (int round = 0;; ++round) {
        std::function<std::optional<EncoderMeasurement>()> work =
            [measure = source.measure, token]() -> std::optional<EncoderMeasurement> {
            const std::uint64_t start = steadyMillis();
            try {
                EncoderMeasurement measured = measure(token);
                capabilitiesLog().notice(
                    "encoders measured in %{public}d ms, %{public}d %% of the processors used by "
                    "others: %{public}s",
                    static_cast<int>(steadyMillis() - start),
                    static_cast<int>(std::lround(measured.othersShare * 100)),
                    measured.capabilities.description());
                return measured;
            } catch (const std::exception& error) {
                if (token.isCancelled()) {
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
        // Once stopped, the listeners (and whoever made the probe) may be gone.
        if (!measured || token.isCancelled()) {
            break;
        }
        state->serve(measured->capabilities);
        if (measured->othersShare <= source.busyShare) {
            state->keep(*measured);
            break;
        }
        state->known.resolve();
        if (round >= source.busyRetries) {
            break;
        }
        capabilitiesLog().notice(
            "the machine was busy while the encoders were measured; "
            "measuring again in %{public}d s",
            static_cast<int>(
                std::chrono::duration_cast<std::chrono::seconds>(source.retryDelay).count()));
        try {
            co_await state->runtime.sleep(source.retryDelay, platform::Clock::media, token);
        } catch (const platform::CancellationError&) {
            break;
        }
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
