// The measurement of the encoders as the host keeps and serves it: figures kept with the
// identity they were measured under, provisional figures at once while a measurement runs,
// a busy measurement used but not kept, and the child process's figures read from its output.

#include "Orvane/pipeline/EncoderCapabilitiesProbe.hpp"

#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/AtomicFile.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;

class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "orvane-probe-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

EncoderCapabilities measuredFigures(double h264Largest) {
    EncoderCapabilities figures;
    figures.h264.softwareFramesPerSecond = {h264Largest, 56, 75, 90, 120, 140, 200, 300};
    figures.hevc.softwareFramesPerSecond = {30, 45, 61, 61, 61, 61, 61, 61};
    return figures;
}

// One host start: a probe over a recording measurement, the identity and the folder given.
struct Start {
    Start(platform::VirtualRuntime& runtime, const fs::path& folder,
          platform::EncodingIdentity identity, std::vector<EncoderMeasurement> results) {
        EncoderCapabilitiesProbe::Source source;
        source.identity = [identity] { return identity; };
        source.cacheFile = [folder] { return folder / EncoderCapabilitiesProbe::cacheFileName; };
        source.measure = [this, results](platform::CancellationToken) -> EncoderMeasurement {
            if (measurements >= static_cast<int>(results.size())) {
                throw std::runtime_error("the measuring process exited with 1");
            }
            return results[static_cast<std::size_t>(measurements++)];
        };
        source.retryDelay = std::chrono::minutes(2);
        source.busyRetries = 2;
        probe = std::make_shared<EncoderCapabilitiesProbe>(runtime, source);
        probe->whenChanged([this] { served.push_back(*probe->capabilities()); });
    }

    std::shared_ptr<EncoderCapabilitiesProbe> probe;
    int measurements = 0;
    std::vector<EncoderCapabilities> served;
};

// Whether a task awaiting the probe's figures has gone on, once the runtime has nothing left
// to do.
bool figuresKnown(platform::VirtualRuntime& runtime, EncoderCapabilitiesProbe& probe) {
    bool known = false;
    runtime.startTask([&](platform::CancellationToken) -> QCoro::Task<void> {
        co_await probe.measure();
        known = true;
    });
    runtime.runUntilIdle();
    return known;
}

const platform::EncodingIdentity thisMachine{{"processor", "Example CPU @ 3.0GHz"},
                                             {"processors", "8"},
                                             {"library libx264.so.164", "1000 bytes"}};

TEST(EncoderCapabilitiesProbe, ServesAtOnceKeepsTheMeasurementAndMeasuresAgainOnlyForANewIdentity) {
    platform::VirtualRuntime runtime;
    Folder folder;
    const auto provisional = EncoderCapabilities::provisionalFigures(false);

    // First start: nothing kept. The provisional figures are served before any measurement
    // runs; the measured ones replace them, and are kept.
    Start first(runtime, folder.path(), thisMachine, {{measuredFigures(51), 0.1}});
    first.probe->start();
    EXPECT_EQ(*first.probe->capabilities(), provisional);
    EXPECT_EQ(first.measurements, 0);
    runtime.runUntilIdle();
    EXPECT_EQ(first.measurements, 1);
    EXPECT_EQ(*first.probe->capabilities(), measuredFigures(51));
    EXPECT_EQ(first.served, (std::vector<EncoderCapabilities>{provisional, measuredFigures(51)}));
    ASSERT_TRUE(fs::exists(folder.path() / "encoder-measurement.json"));

    // Second start on the same machine: the kept figures at once, nothing measured.
    Start second(runtime, folder.path(), thisMachine, {{measuredFigures(99), 0.1}});
    second.probe->start();
    EXPECT_EQ(*second.probe->capabilities(), measuredFigures(51));
    const bool known = figuresKnown(runtime, *second.probe);
    EXPECT_TRUE(known);
    EXPECT_EQ(second.measurements, 0);
    EXPECT_EQ(second.served, (std::vector<EncoderCapabilities>{measuredFigures(51)}));

    // Any part of the identity changed: measured again, and the new figures kept.
    struct Change {
        const char* name;
        std::string key;
        std::string value;
    };
    const std::vector<Change> changes{
        {"a new build of an encoding library", "library libx264.so.164", "1024 bytes"},
        {"another count of processors", "processors", "2"},
        {"a render node added", "render nodes", "renderD128"},
    };
    double largest = 40;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        auto identity = thisMachine;
        identity[change.key] = change.value;
        Start changed(runtime, folder.path(), identity, {{measuredFigures(largest), 0.1}});
        changed.probe->start();
        EXPECT_EQ(*changed.probe->capabilities(), provisional);
        runtime.runUntilIdle();
        EXPECT_EQ(changed.measurements, 1);
        EXPECT_EQ(*changed.probe->capabilities(), measuredFigures(largest));

        Start again(runtime, folder.path(), identity, {});
        again.probe->start();
        EXPECT_EQ(*again.probe->capabilities(), measuredFigures(largest));
        largest += 1;
    }
}

TEST(EncoderCapabilitiesProbe, AKeptFileThatCannotBeUsedIsMeasuredAgain) {
    platform::VirtualRuntime runtime;
    nlohmann::json identity = nlohmann::json::object();
    for (const auto& [key, value] : thisMachine) {
        identity[key] = value;
    }
    identity["measurement"] = std::string(EncoderCapabilitiesProbe::method);
    nlohmann::json badRate = capabilitiesJson(measuredFigures(51));
    badRate["h264"]["softwareFramesPerSecond"][2] = "75";
    const std::vector<std::pair<const char*, std::string>> files{
        {"not JSON", "{\"identity\": "},
        {"figures missing", nlohmann::json{{"identity", identity}}.dump()},
        {"a rate that is not a number",
         nlohmann::json{{"identity", identity}, {"capabilities", badRate}}.dump()},
        {"measured another way",
         [&] {
             auto older = identity;
             older["measurement"] = "1";
             return nlohmann::json{{"identity", older},
                                   {"capabilities", capabilitiesJson(measuredFigures(51))}}
                 .dump();
         }()},
    };
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        Folder folder;
        platform::writeFileAtomically(folder.path() / "encoder-measurement.json", text);
        Start start(runtime, folder.path(), thisMachine, {{measuredFigures(40), 0.1}});
        start.probe->start();
        runtime.runUntilIdle();
        EXPECT_EQ(start.measurements, 1);
        EXPECT_EQ(*start.probe->capabilities(), measuredFigures(40));
    }
    // The same file with readable figures is used as it is.
    Folder folder;
    platform::writeFileAtomically(
        folder.path() / "encoder-measurement.json",
        nlohmann::json{{"identity", identity},
                       {"capabilities", capabilitiesJson(measuredFigures(51))}}
            .dump());
    Start start(runtime, folder.path(), thisMachine, {{measuredFigures(40), 0.1}});
    start.probe->start();
    runtime.runUntilIdle();
    EXPECT_EQ(start.measurements, 0);
    EXPECT_EQ(*start.probe->capabilities(), measuredFigures(51));
}

TEST(EncoderCapabilitiesProbe, ABusyMeasurementIsServedButNotKeptAndMadeAgainLater) {
    platform::VirtualRuntime runtime;
    Folder folder;
    const fs::path kept = folder.path() / "encoder-measurement.json";
    Start start(runtime, folder.path(), thisMachine,
                {{measuredFigures(20), 0.9}, {measuredFigures(51), 0.2}});
    const bool known = figuresKnown(runtime, *start.probe);
    // The busy figures are served and waiters go on, but nothing is kept.
    EXPECT_TRUE(known);
    EXPECT_EQ(start.measurements, 1);
    EXPECT_EQ(*start.probe->capabilities(), measuredFigures(20));
    EXPECT_FALSE(fs::exists(kept));

    runtime.advance(std::chrono::seconds(119));
    EXPECT_EQ(start.measurements, 1);
    runtime.advance(std::chrono::seconds(1));
    EXPECT_EQ(start.measurements, 2);
    EXPECT_EQ(*start.probe->capabilities(), measuredFigures(51));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(start.served.back(), measuredFigures(51));

    // A machine busy every time: measured three times in all, never kept.
    Folder other;
    Start busy(runtime, other.path(), thisMachine,
               {{measuredFigures(20), 0.9},
                {measuredFigures(21), 0.8},
                {measuredFigures(22), 0.7},
                {measuredFigures(23), 0.1}});
    busy.probe->start();
    runtime.advance(std::chrono::minutes(30));
    EXPECT_EQ(busy.measurements, 3);
    EXPECT_EQ(*busy.probe->capabilities(), measuredFigures(22));
    EXPECT_FALSE(fs::exists(other.path() / "encoder-measurement.json"));
}

TEST(EncoderCapabilitiesProbe, AFailedMeasurementLeavesTheProvisionalFiguresAndKeepsNothing) {
    platform::VirtualRuntime runtime;
    Folder folder;
    Start start(runtime, folder.path(), thisMachine, {});
    const bool known = figuresKnown(runtime, *start.probe);
    EXPECT_TRUE(known);
    EXPECT_EQ(start.measurements, 0);
    EXPECT_EQ(*start.probe->capabilities(), EncoderCapabilities::provisionalFigures(false));
    EXPECT_FALSE(fs::exists(folder.path() / "encoder-measurement.json"));
}

TEST(EncoderCapabilitiesProbe, AProbeThatGoesAwayStopsItsMeasurementAndServesNothingMore) {
    platform::VirtualRuntime runtime;
    Folder folder;
    std::optional<bool> cancelledWhenMeasured;
    int listened = 0;
    EncoderCapabilitiesProbe::Source source;
    source.cacheFile = [&folder] { return folder.path() / EncoderCapabilitiesProbe::cacheFileName; };
    // Figures come even so, as from a measurement that ended just as the probe went.
    source.measure = [&](platform::CancellationToken token) {
        cancelledWhenMeasured = token.isCancelled();
        return EncoderMeasurement{measuredFigures(51), 0.1};
    };
    auto probe = std::make_unique<EncoderCapabilitiesProbe>(runtime, source);
    probe->whenChanged([&listened] { ++listened; });
    probe->start();
    listened = 0;
    probe.reset();
    runtime.runUntilIdle();
    EXPECT_EQ(cancelledWhenMeasured, true);
    EXPECT_EQ(listened, 0);
    EXPECT_FALSE(fs::exists(folder.path() / "encoder-measurement.json"));
}

// A stand-in for the host's executable: prints what the test gives it.
fs::path script(const Folder& folder, const std::string& body) {
    const fs::path path = folder.path() / "host";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(EncoderCapabilitiesProbe, TheChildsFiguresAreReadFromItsLastLine) {
    Folder folder;
    const std::string line = nlohmann::json{
        {"capabilities", capabilitiesJson(measuredFigures(51))},
        {"othersShare", 0.25},
        {"millis", 8000}}.dump();
    const fs::path child = script(folder, "test \"$1\" = --measure-encoders || exit 9\n"
                                          "echo 'x264 [info]: using cpu capabilities'\n"
                                          "echo '" +
                                              line + "'");
    const EncoderMeasurement measured = EncoderCapabilitiesProbe::measureInChild(child);
    EXPECT_EQ(measured.capabilities, measuredFigures(51));
    EXPECT_DOUBLE_EQ(measured.othersShare, 0.25);

    struct Failure {
        const char* name;
        std::string body;
        std::string message;
    };
    const std::vector<Failure> failures{
        {"an exit code", "echo 'no libx265' >&2; exit 3",
         "the measuring process exited with 3: no libx265"},
        {"a signal", "kill -9 $$", "the measuring process was ended by signal 9"},
        {"no figures", "echo '{\"capabilities\": 1}'", "the measuring process wrote no figures"},
        {"nothing at all", "true", "the measuring process wrote no figures"},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        try {
            EncoderCapabilitiesProbe::measureInChild(script(folder, failure.body));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), failure.message);
        }
    }
    // Stopped from another thread (the host quitting) while the child still measures.
    platform::CancellationSource stop;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.cancel();
    });
    try {
        EncoderCapabilitiesProbe::measureInChild(script(folder, "exec sleep 30"),
                                                 EncoderCapabilitiesProbe::childLimits(),
                                                 stop.token());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "the measuring process was stopped");
    }
    stopper.join();
    try {
        EncoderCapabilitiesProbe::measureInChild(folder.path() / "missing");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "the measuring process could not be started: No such file or directory");
    }
}

} // namespace
} // namespace orvane
