// The measurement of the encoders as the host keeps and serves it: figures kept with the
// identity they were measured under, provisional figures at once while a measurement runs,
// damaged files kept aside and measured again, one measurement a launch and none beside a
// stream, a busy measurement kept marked so, the hardware encoders learnt without the main
// thread waiting, and the child process's side, which ends itself when its work stops.

#include "Orvane/pipeline/EncoderCapabilitiesProbe.hpp"

#include "Platform/runtime/QtRuntime.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/AtomicFile.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/video/LibavCompressionSession.hpp"
#include "tests/support/QtTestSupport.hpp"

#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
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

// A stand-in for the host's executable: prints what the test gives it.
fs::path script(const Folder& folder, const std::string& body) {
    const fs::path path = folder.path() / "host";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

EncoderCapabilities measuredFigures(double h264Largest) {
    EncoderCapabilities figures;
    figures.h264.softwareFramesPerSecond = {h264Largest, 56, 75, 90, 120, 140, 200, 300};
    figures.hevc.softwareFramesPerSecond = {30, 45, 61, 61, 61, 61, 61, 61};
    return figures;
}

// One host start: a probe over a recording measurement, the identity and the folder given.
struct Start {
    Start(platform::VirtualRuntime& runtime, const fs::path& folder,
          platform::EncodingIdentity identity, std::vector<EncoderMeasurement> results,
          HardwareEncoders hardware = {})
        : checkHardware([hardware] { return hardware; }) {
        EncoderCapabilitiesProbe::Source source;
        source.identity = [identity] { return identity; };
        source.cacheFile = [folder] { return folder / EncoderCapabilitiesProbe::cacheFileName; };
        source.measure = [this, results](platform::CancellationToken token) -> EncoderMeasurement {
            if (duringMeasurement) {
                const auto once = std::exchange(duringMeasurement, nullptr);
                once();
            }
            tokens.push_back(token);
            if (measurements >= static_cast<int>(results.size())) {
                throw std::runtime_error("the measuring process exited with 1");
            }
            return results[static_cast<std::size_t>(measurements++)];
        };
        source.hardwareOpens = [this](platform::CancellationToken) {
            ++hardwareChecks;
            return checkHardware();
        };
        probe = std::make_shared<EncoderCapabilitiesProbe>(runtime, source);
        probe->whenChanged([this] { served.push_back(*probe->capabilities()); });
    }

    // Runs off the main thread when the probe asks which hardware encoders open.
    std::function<HardwareCheck()> checkHardware;
    int hardwareChecks = 0;
    std::shared_ptr<EncoderCapabilitiesProbe> probe;
    int measurements = 0;
    std::vector<EncoderCapabilities> served;
    std::vector<platform::CancellationToken> tokens;
    // Runs in the next measurement, off the main thread.
    std::function<void()> duringMeasurement;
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

std::string readAll(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

nlohmann::json identityOf(const platform::EncodingIdentity& machine) {
    nlohmann::json identity = nlohmann::json::object();
    for (const auto& [key, value] : machine) {
        identity[key] = value;
    }
    identity["measurement"] = std::string(EncoderCapabilitiesProbe::method);
    return identity;
}

// `levels` arrays inside one another: a few hundred kilobytes, well under the read limit.
std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(EncoderCapabilitiesProbe, ADamagedKeptFileIsKeptAsideAndMeasuredAgain) {
    platform::VirtualRuntime runtime;
    const nlohmann::json identity = identityOf(thisMachine);
    const auto withFigures = [&](const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json figures = capabilitiesJson(measuredFigures(51));
        change(figures);
        return nlohmann::json{{"identity", identity}, {"capabilities", figures}}.dump();
    };
    const auto rates = [&](const char* codec, std::vector<double> values) {
        return withFigures([codec, values](nlohmann::json& figures) {
            figures[codec]["softwareFramesPerSecond"] = values;
        });
    };
    // Copying or comparing these recursed once per level, to the end of the stack.
    const std::string deep = nested(300'000);
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> files{
        {"not JSON", "{\"identity\": "},
        {"not an object", "[]"},
        {"an identity nested 300,000 levels deep", "{\"identity\": " + deep + "}"},
        {"figures nested 300,000 levels deep",
         "{\"identity\": " + identity.dump() + ", \"capabilities\": " + deep + "}"},
        {"figures missing", nlohmann::json{{"identity", identity}}.dump()},
        {"a rate that is not a number",
         withFigures([](nlohmann::json& f) { f["h264"]["softwareFramesPerSecond"][2] = "75"; })},
        {"every rate 0 and no hardware", withFigures([](nlohmann::json& f) {
             for (const char* codec : {"h264", "hevc"}) {
                 f[codec]["softwareFramesPerSecond"] = std::vector<double>(8, 0.0);
                 f[codec]["softwareFailure"] = "2560×1600: did not open";
             }
         })},
        {"rates of 0 with no reason", rates("hevc", {0, 0, 61, 61, 61, 61, 61, 61})},
        {"denormal rates", rates("h264", std::vector<double>(8, 4.9e-324))},
        {"1e308 frames a second",
         rates("h264", {1e308, 1e308, 1e308, 1e308, 1e308, 1e308, 1e308, 1e308})},
        {"rates that rise with the size", rates("hevc", {61, 45, 30, 30, 30, 30, 30, 30})},
        {"a busy mark that is not a flag",
         [&] {
             auto file = nlohmann::json::parse(withFigures([](nlohmann::json&) {}));
             file["busy"] = "yes";
             return file.dump();
         }()},
    };
    for (const Case& file : files) {
        SCOPED_TRACE(file.name);
        Folder folder;
        const fs::path kept = folder.path() / "encoder-measurement.json";
        platform::writeFileAtomically(kept, file.text);
        Start start(runtime, folder.path(), thisMachine, {{measuredFigures(40), 0.1}});
        start.probe->start();
        EXPECT_EQ(*start.probe->capabilities(), EncoderCapabilities::provisionalFigures(false));
        runtime.runUntilIdle();
        EXPECT_EQ(start.measurements, 1);
        EXPECT_EQ(*start.probe->capabilities(), measuredFigures(40));
        // The damaged bytes beside the new measurement, which the next start serves.
        EXPECT_EQ(readAll(folder.path() / "encoder-measurement.json.unreadable"), file.text);
        Start again(runtime, folder.path(), thisMachine, {});
        again.probe->start();
        EXPECT_EQ(*again.probe->capabilities(), measuredFigures(40));
    }

    // Measured on another machine or another way: replaced, not kept aside.
    {
        Folder folder;
        auto older = identity;
        older["measurement"] = "1";
        platform::writeFileAtomically(
            folder.path() / "encoder-measurement.json",
            nlohmann::json{{"identity", older},
                           {"capabilities", capabilitiesJson(measuredFigures(51))}}
                .dump());
        Start start(runtime, folder.path(), thisMachine, {{measuredFigures(40), 0.1}});
        start.probe->start();
        runtime.runUntilIdle();
        EXPECT_EQ(start.measurements, 1);
        EXPECT_EQ(*start.probe->capabilities(), measuredFigures(40));
        EXPECT_FALSE(fs::exists(folder.path() / "encoder-measurement.json.unreadable"));
    }

    // Figures within bounds, as a file without the busy mark holds them, are used as they are;
    // so is hardware that opens now, and a codec whose software encoder does not open.
    EncoderCapabilities hardware = measuredFigures(51);
    hardware.hevc.hardwareOpens = true;
    hardware.hevc.softwareFramesPerSecond = {};
    hardware.hevc.softwareFailure = "2560×1600: no libx265 encoder in this libavcodec";
    for (const auto& [figures, opens] : {std::pair{measuredFigures(51), HardwareEncoders{}},
                                         {hardware, HardwareEncoders{false, true}}}) {
        Folder folder;
        platform::writeFileAtomically(
            folder.path() / "encoder-measurement.json",
            nlohmann::json{{"identity", identity}, {"capabilities", capabilitiesJson(figures)}}
                .dump());
        Start start(runtime, folder.path(), thisMachine, {{measuredFigures(40), 0.1}}, opens);
        start.probe->start();
        runtime.runUntilIdle();
        EXPECT_EQ(start.measurements, 0);
        EXPECT_EQ(*start.probe->capabilities(), figures);
    }
}

TEST(EncoderCapabilitiesProbe, AMeasurementInWhichNoEncoderWorkedIsNeitherServedNorKept) {
    platform::VirtualRuntime runtime;
    Folder folder;
    EncoderCapabilities nothing;
    for (CodecEncoders* codec : {&nothing.h264, &nothing.hevc}) {
        codec->hardwareFailure = "no VAAPI render node";
        codec->softwareFailure = "2560×1600: encoding a picture failed (status -12902)";
    }
    Start start(runtime, folder.path(), thisMachine, {{nothing, 0.1}});
    const bool known = figuresKnown(runtime, *start.probe);
    EXPECT_TRUE(known);
    EXPECT_EQ(start.measurements, 1);
    EXPECT_EQ(*start.probe->capabilities(), EncoderCapabilities::provisionalFigures(false));
    EXPECT_FALSE(fs::exists(folder.path() / "encoder-measurement.json"));
}

TEST(EncoderCapabilitiesProbe, ABusyMeasurementIsKeptMarkedServedNextTimeAndReplacedByAQuietOne) {
    platform::VirtualRuntime runtime;
    Folder folder;
    const fs::path kept = folder.path() / "encoder-measurement.json";
    // First launch, on a busy machine: served and kept, marked busy; measured once only.
    Start first(runtime, folder.path(), thisMachine,
                {{measuredFigures(20), 0.7}, {measuredFigures(51), 0.1}});
    const bool known = figuresKnown(runtime, *first.probe);
    EXPECT_TRUE(known);
    runtime.advance(std::chrono::minutes(30));
    EXPECT_EQ(first.measurements, 1);
    EXPECT_EQ(*first.probe->capabilities(), measuredFigures(20));
    EXPECT_EQ(nlohmann::json::parse(readAll(kept)).at("busy"), true);

    // Next launch: the busy figures at once, then measured once more. A busier machine this
    // time: the less busy figures stay.
    Start second(runtime, folder.path(), thisMachine, {{measuredFigures(10), 0.9}});
    second.probe->start();
    EXPECT_EQ(*second.probe->capabilities(), measuredFigures(20));
    runtime.advance(std::chrono::minutes(30));
    EXPECT_EQ(second.measurements, 1);
    EXPECT_EQ(*second.probe->capabilities(), measuredFigures(20));
    EXPECT_EQ(second.served, (std::vector<EncoderCapabilities>{measuredFigures(20)}));

    // Less busy than the kept one, though still busy: replaces it, still marked.
    Start third(runtime, folder.path(), thisMachine, {{measuredFigures(30), 0.6}});
    third.probe->start();
    runtime.runUntilIdle();
    EXPECT_EQ(*third.probe->capabilities(), measuredFigures(30));
    EXPECT_EQ(nlohmann::json::parse(readAll(kept)).at("busy"), true);

    // A quiet machine at last: replaces it for good.
    Start fourth(runtime, folder.path(), thisMachine, {{measuredFigures(51), 0.1}});
    fourth.probe->start();
    runtime.runUntilIdle();
    EXPECT_EQ(fourth.measurements, 1);
    EXPECT_EQ(*fourth.probe->capabilities(), measuredFigures(51));
    EXPECT_EQ(nlohmann::json::parse(readAll(kept)).at("busy"), false);

    Start fifth(runtime, folder.path(), thisMachine, {{measuredFigures(40), 0.1}});
    fifth.probe->start();
    runtime.advance(std::chrono::minutes(30));
    EXPECT_EQ(fifth.measurements, 0);
    EXPECT_EQ(*fifth.probe->capabilities(), measuredFigures(51));
}

TEST(EncoderCapabilitiesProbe, NothingIsMeasuredWhileATabletStreams) {
    platform::VirtualRuntime runtime;
    Folder folder;
    Start start(runtime, folder.path(), thisMachine,
                {{measuredFigures(20), 0.1}, {measuredFigures(51), 0.1}});
    // A tablet streams from the start: provisional figures, nothing measured until it leaves.
    start.probe->setTabletStreaming(true);
    start.probe->start();
    runtime.advance(std::chrono::minutes(10));
    EXPECT_EQ(start.measurements, 0);
    EXPECT_EQ(*start.probe->capabilities(), EncoderCapabilities::provisionalFigures(false));

    // It leaves, and the measurement starts; a tablet that begins to stream meanwhile stops it,
    // and what it found is dropped.
    start.duringMeasurement = [&] { runtime.post([&] { start.probe->setTabletStreaming(true); }); };
    start.probe->setTabletStreaming(false);
    runtime.runUntilIdle();
    ASSERT_EQ(start.tokens.size(), 1u);
    EXPECT_TRUE(start.tokens[0].isCancelled());
    EXPECT_EQ(*start.probe->capabilities(), EncoderCapabilities::provisionalFigures(false));
    EXPECT_FALSE(fs::exists(folder.path() / "encoder-measurement.json"));

    // Once none streams it is made again, and kept.
    start.probe->setTabletStreaming(false);
    runtime.runUntilIdle();
    EXPECT_EQ(start.measurements, 2);
    EXPECT_EQ(*start.probe->capabilities(), measuredFigures(51));
    EXPECT_TRUE(fs::exists(folder.path() / "encoder-measurement.json"));
}

// The host will serve no tablet: a measurement under way is stopped and its figures dropped, a
// probe not yet started measures nothing, and neither measures later; whoever waits for the
// figures goes on.
TEST(EncoderCapabilitiesProbe, AStoppedProbeMeasuresNothingMoreAndKeepsNothing) {
    for (const bool whileMeasuring : {true, false}) {
        SCOPED_TRACE(whileMeasuring ? "stopped while measuring" : "stopped before its start");
        platform::VirtualRuntime runtime;
        Folder folder;
        Start start(runtime, folder.path(), thisMachine,
                    {{measuredFigures(20), 0.1}, {measuredFigures(51), 0.1}});
        if (whileMeasuring) {
            start.duringMeasurement = [&] { runtime.post([&] { start.probe->stop(); }); };
            start.probe->start();
        } else {
            start.probe->stop();
            start.probe->start();
        }
        runtime.runUntilIdle();
        // A tablet streaming and leaving again does not bring the measurement back.
        start.probe->setTabletStreaming(true);
        start.probe->setTabletStreaming(false);
        runtime.advance(std::chrono::minutes(10));
        EXPECT_TRUE(figuresKnown(runtime, *start.probe));
        EXPECT_FALSE(fs::exists(folder.path() / "encoder-measurement.json"));
        if (whileMeasuring) {
            ASSERT_EQ(start.tokens.size(), 1u);
            EXPECT_TRUE(start.tokens[0].isCancelled());
            EXPECT_EQ(*start.probe->capabilities(), EncoderCapabilities::provisionalFigures(false));
        } else {
            EXPECT_THAT(start.tokens, ::testing::IsEmpty());
            EXPECT_EQ(start.hardwareChecks, 0);
            EXPECT_EQ(start.probe->capabilities(), nullptr);
        }
    }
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

TEST(EncoderCapabilitiesProbe, TheHardwareEncodersAreAskedForOffTheMainThreadAndOnlyWhenNeeded) {
    platform::VirtualRuntime runtime;
    const auto software = EncoderCapabilities::provisionalFigures(false);
    EncoderCapabilities withHevcHardware = measuredFigures(51);
    withHevcHardware.hevc.hardwareOpens = true;
    const auto keep = [](const Folder& folder, const EncoderCapabilities& figures) {
        platform::writeFileAtomically(
            folder.path() / "encoder-measurement.json",
            EncoderCapabilitiesProbe::encodeKept({{figures, 0.1}, false}, thisMachine));
    };

    // Nothing kept: the software encoders until the answer, then the hardware that opens.
    {
        Folder folder;
        Start start(runtime, folder.path(), thisMachine, {}, HardwareEncoders{true, false});
        start.probe->start();
        EXPECT_EQ(*start.probe->capabilities(), software);
        EXPECT_EQ(start.hardwareChecks, 0);
        runtime.runUntilIdle();
        EXPECT_EQ(start.hardwareChecks, 1);
        EXPECT_EQ(start.served,
                  (std::vector<EncoderCapabilities>{
                      software, EncoderCapabilities::provisionalFigures(true, false)}));
    }
    // No answer (the child ran out of time): logged; the software encoders stay until measured.
    {
        Folder folder;
        platform::LogCapture log;
        Start start(runtime, folder.path(), thisMachine, {{measuredFigures(40), 0.1}});
        start.checkHardware = []() -> HardwareCheck {
            return NoHardwareAnswer{"the measuring process ran out of time"};
        };
        start.probe->start();
        runtime.runUntilIdle();
        EXPECT_EQ(start.served, (std::vector<EncoderCapabilities>{software, measuredFigures(40)}));
        EXPECT_THAT(log.messages("EncoderCapabilities"),
                    ::testing::Contains("the check of the hardware encoders gave no answer; "
                                        "serving without them until the encoders are measured: "
                                        "the measuring process ran out of time"));
    }
    // Kept figures without hardware stand whatever opens: nothing is asked.
    {
        Folder folder;
        keep(folder, measuredFigures(51));
        Start start(runtime, folder.path(), thisMachine, {});
        const bool known = figuresKnown(runtime, *start.probe);
        EXPECT_TRUE(known);
        EXPECT_EQ(start.hardwareChecks, 0);
        EXPECT_EQ(*start.probe->capabilities(), measuredFigures(51));
    }
    // Kept hardware is served at once and stands once it is found to open; the figures are
    // known only then.
    {
        Folder folder;
        keep(folder, withHevcHardware);
        Start start(runtime, folder.path(), thisMachine, {});
        bool known = false;
        start.checkHardware = [&known]() -> HardwareCheck {
            EXPECT_FALSE(known);
            return HardwareEncoders{false, true};
        };
        start.probe->start();
        EXPECT_EQ(*start.probe->capabilities(), withHevcHardware);
        runtime.startTask([&](platform::CancellationToken) -> QCoro::Task<void> {
            co_await start.probe->measure();
            known = true;
        });
        runtime.runUntilIdle();
        EXPECT_TRUE(known);
        EXPECT_EQ(start.hardwareChecks, 1);
        EXPECT_EQ(start.measurements, 0);
        EXPECT_EQ(start.served, (std::vector<EncoderCapabilities>{withHevcHardware}));
    }
    // Kept hardware that no longer opens: the kept file is damaged, the software encoders are
    // served and the encoders measured again.
    {
        Folder folder;
        keep(folder, withHevcHardware);
        const std::string damaged = readAll(folder.path() / "encoder-measurement.json");
        Start start(runtime, folder.path(), thisMachine, {{measuredFigures(40), 0.1}});
        start.probe->start();
        EXPECT_EQ(*start.probe->capabilities(), withHevcHardware);
        runtime.runUntilIdle();
        EXPECT_EQ(start.measurements, 1);
        EXPECT_EQ(start.served, (std::vector<EncoderCapabilities>{withHevcHardware, software,
                                                                  measuredFigures(40)}));
        EXPECT_EQ(readAll(folder.path() / "encoder-measurement.json.unreadable"), damaged);
    }

    // A device that opens for reading and writing is not an encoder.
    platform::LibavEncoderOptions encoders;
    encoders.renderNodes = {"/dev/null"};
    const auto factory = CompressionSessionFactory::standard(
        std::make_shared<platform::LibavCompressionSessionCreator>(encoders));
    EXPECT_FALSE(hardwareEncoderOpens(factory, VideoCodec::h264));
    EXPECT_FALSE(hardwareEncoderOpens(factory, VideoCodec::hevc));
}

// A check of the hardware encoders that gives no answer (its child ran out of time, ended
// itself, crashed) has learnt nothing, not that none opens: the kept figures stand, their file
// as it was, and the next launch asks again.
TEST(EncoderCapabilitiesProbe, AHardwareCheckWithoutAnAnswerLeavesTheKeptFiguresToBeAskedAgain) {
    platform::VirtualRuntime runtime;
    EncoderCapabilities withHardware = measuredFigures(51);
    withHardware.h264.hardwareOpens = true;
    const std::string why = "the measuring process ran out of time";
    const std::function<HardwareCheck()> unanswered = [why]() -> HardwareCheck {
        return NoHardwareAnswer{why};
    };
    const std::function<HardwareCheck()> throwing = [why]() -> HardwareCheck {
        throw std::runtime_error(why);
    };
    const std::string standing = "the check of the hardware encoders gave no answer; the kept "
                                 "figures stand, and the next launch asks again: " +
                                 why;
    const std::string untilMeasured = "the check of the hardware encoders gave no answer; the "
                                      "kept figures stand until the encoders are measured "
                                      "again: " +
                                      why;
    struct Case {
        const char* name;
        EncoderCapabilities figures;
        bool busy;
        std::function<HardwareCheck()> check;
        std::string logged;
        // Begun this launch; each fails, as on a machine whose driver hangs.
        std::size_t measurements;
    };
    const std::vector<Case> cases{
        {"kept hardware, no answer", withHardware, false, unanswered, standing, 0},
        {"kept hardware, a check that throws", withHardware, false, throwing, standing, 0},
        // Not a std::exception: the figures are still known, never awaited for ever.
        {"kept hardware, a check that throws something else", withHardware, false,
         []() -> HardwareCheck { throw 42; },
         "the check of the hardware encoders gave no answer; the kept figures stand, and the "
         "next launch asks again: the check failed",
         0},
        {"kept hardware measured on a busy machine", withHardware, true, unanswered, untilMeasured,
         1},
        {"kept figures without hardware measured on a busy machine", measuredFigures(51), true,
         unanswered, untilMeasured, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const fs::path file = folder.path() / "encoder-measurement.json";
        platform::writeFileAtomically(
            file, EncoderCapabilitiesProbe::encodeKept({{c.figures, c.busy ? 0.7 : 0.1}, c.busy},
                                                       thisMachine));
        const std::string keptText = readAll(file);
        platform::LogCapture log;
        Start start(runtime, folder.path(), thisMachine, {});
        start.checkHardware = c.check;
        const bool known = figuresKnown(runtime, *start.probe);
        EXPECT_TRUE(known);
        EXPECT_EQ(start.hardwareChecks, 1);
        EXPECT_EQ(start.tokens.size(), c.measurements);
        EXPECT_EQ(start.served, (std::vector<EncoderCapabilities>{c.figures}));
        EXPECT_EQ(readAll(file), keptText);
        EXPECT_FALSE(fs::exists(folder.path() / "encoder-measurement.json.unreadable"));
        EXPECT_THAT(log.messages("EncoderCapabilities"),
                    ::testing::Contains(::testing::HasSubstr("gave no answer")).Times(1));
        EXPECT_THAT(log.messages("EncoderCapabilities"), ::testing::Contains(c.logged));

        // The next launch asks again, and an answer that the hardware opens lets them stand.
        Start next(runtime, folder.path(), thisMachine, {}, HardwareEncoders{true, false});
        next.probe->start();
        runtime.runUntilIdle();
        EXPECT_EQ(next.hardwareChecks, 1);
        EXPECT_EQ(*next.probe->capabilities(), c.figures);
        EXPECT_FALSE(fs::exists(folder.path() / "encoder-measurement.json.unreadable"));
    }
}

// The measuring child as this machine's probe runs it, with a hardware check that never
// answers, as a wedged driver's first call: the host serves at once and its main thread runs on
// while the check is blocked; at the limit the check is given up and logged, and the
// measurement follows.
TEST(EncoderCapabilitiesProbe, AHardwareCheckThatNeverAnswersHoldsNothingUp) {
    testsupport::testApplication();
    Folder folder;
    platform::LogCapture log;
    const std::string line = nlohmann::json{
        {"capabilities", capabilitiesJson(measuredFigures(51))},
        {"othersShare", 0.1}}.dump();
    const fs::path child =
        script(folder, "if [ \"$3\" = hardware ]; then exec sleep 600; fi\necho '" + line + "'");
    platform::ChildProcessLimits limits = EncoderCapabilitiesProbe::hardwareCheckLimits();
    limits.timeLimit = std::chrono::seconds(3);
    std::atomic<bool> checkEnded = false;
    EncoderCapabilitiesProbe::Source source;
    source.cacheFile = [&folder] {
        return folder.path() / EncoderCapabilitiesProbe::cacheFileName;
    };
    source.measure = [child](platform::CancellationToken token) {
        return EncoderCapabilitiesProbe::measureInChild(
            child, EncoderCapabilitiesProbe::childLimits(), std::move(token));
    };
    source.hardwareOpens = [child, limits, &checkEnded](platform::CancellationToken token) {
        try {
            const auto found = EncoderCapabilitiesProbe::hardwareInChild(child, limits, token);
            checkEnded = true;
            return found;
        } catch (...) {
            checkEnded = true;
            throw;
        }
    };
    platform::QtRuntime runtime;
    EncoderCapabilitiesProbe probe(runtime, source);
    probe.start();
    EXPECT_EQ(*probe.capabilities(), EncoderCapabilities::provisionalFigures(false));

    bool fired = false;
    bool checkEndedWhenFired = true;
    QTimer::singleShot(10, [&] {
        fired = true;
        checkEndedWhenFired = checkEnded;
    });
    ASSERT_TRUE(testsupport::runUntil([&] { return fired; }));
    EXPECT_FALSE(checkEndedWhenFired);

    ASSERT_TRUE(testsupport::runUntil([&] { return *probe.capabilities() == measuredFigures(51); },
                                      std::chrono::seconds(60)));
    EXPECT_TRUE(checkEnded);
    EXPECT_THAT(log.messages("EncoderCapabilities"),
                ::testing::Contains("the check of the hardware encoders gave no answer; serving "
                                    "without them until the encoders are measured: the "
                                    "measuring process ran out of time"));
}

TEST(EncoderCapabilitiesProbe, AProbeThatGoesAwayStopsItsMeasurementAndServesNothingMore) {
    platform::VirtualRuntime runtime;
    Folder folder;
    int measured = 0;
    int listened = 0;
    std::unique_ptr<EncoderCapabilitiesProbe> probe;
    std::optional<platform::CancellationToken> token;
    bool goAwayMeanwhile = false;
    EncoderCapabilitiesProbe::Source source;
    source.cacheFile = [&folder] {
        return folder.path() / EncoderCapabilitiesProbe::cacheFileName;
    };
    // Figures come even so, as from a measurement that ended just as the probe went.
    source.measure = [&](platform::CancellationToken given) {
        ++measured;
        token = given;
        if (goAwayMeanwhile) {
            runtime.post([&] { probe.reset(); });
        }
        return EncoderMeasurement{measuredFigures(51), 0.1};
    };
    // Gone before its measurement began: none is made.
    probe = std::make_unique<EncoderCapabilitiesProbe>(runtime, source);
    probe->start();
    probe.reset();
    runtime.runUntilIdle();
    EXPECT_EQ(measured, 0);

    // Gone while it measured: the measurement is told to stop, and its figures go nowhere.
    goAwayMeanwhile = true;
    probe = std::make_unique<EncoderCapabilitiesProbe>(runtime, source);
    probe->whenChanged([&listened] { ++listened; });
    probe->start();
    listened = 0;
    runtime.runUntilIdle();
    EXPECT_EQ(measured, 1);
    ASSERT_TRUE(token);
    EXPECT_TRUE(token->isCancelled());
    EXPECT_EQ(listened, 0);
    EXPECT_FALSE(fs::exists(folder.path() / "encoder-measurement.json"));
}

TEST(EncoderCapabilitiesProbe, TheChildsFiguresAreReadFromItsLastLine) {
    Folder folder;
    const std::string line = nlohmann::json{
        {"capabilities", capabilitiesJson(measuredFigures(51))},
        {"othersShare", 0.25},
        {"millis", 8000}}.dump();
    // Given the host's process id: its parent's.
    const fs::path child = script(folder, "test \"$1\" = --measure-encoders || exit 9\n"
                                          "test \"$2\" = \"$PPID\" || exit 8\n"
                                          "echo 'x264 [info]: using cpu capabilities'\n"
                                          "echo '" +
                                              line + "'");
    const EncoderMeasurement measured = EncoderCapabilitiesProbe::measureInChild(child);
    EXPECT_EQ(measured.capabilities, measuredFigures(51));
    EXPECT_DOUBLE_EQ(measured.othersShare, 0.25);
    // The hardware encoders alone: asked for after the process id.
    const fs::path hardware = script(folder, "test \"$2\" = \"$PPID\" || exit 8\n"
                                             "test \"$3\" = hardware || exit 7\n"
                                             "echo '{\"hardware\": {\"h264\": true, "
                                             "\"hevc\": false}}'");
    EXPECT_EQ(EncoderCapabilitiesProbe::hardwareInChild(hardware),
              HardwareCheck(HardwareEncoders{true, false}));

    // A child that gives no figures: the measurement throws, the hardware check has no answer,
    // each with what went wrong.
    const std::string noFigures = "the measuring process wrote no figures";
    const std::string noAnswer = "the measuring process wrote no answer on the hardware encoders";
    struct Failure {
        const char* name;
        std::string body;
        // None: what each says of output that holds no figures or answer.
        std::optional<std::string> message;
        std::optional<std::chrono::milliseconds> timeLimit;
    };
    const std::vector<Failure> failures{
        {"an exit code", "echo 'no libx265' >&2; exit 3",
         "the measuring process exited with 3: no libx265", std::nullopt},
        {"its own watchdog",
         "echo 'the hardware encoders could not be checked: no progress in 15 s' >&2; exit 3",
         "the measuring process exited with 3: the hardware encoders could not be checked: no "
         "progress in 15 s",
         std::nullopt},
        {"a crash", "kill -SEGV $$", "the measuring process was ended by signal 11", std::nullopt},
        {"killed", "kill -9 $$", "the measuring process was ended by signal 9", std::nullopt},
        {"ended at the host's limit", "exec sleep 30", "the measuring process ran out of time",
         std::chrono::milliseconds(300)},
        {"no figures", "echo '{\"capabilities\": 1}'", std::nullopt, std::nullopt},
        {"a hardware answer that is not a flag",
         "echo '{\"hardware\": {\"h264\": 1, \"hevc\": false}}'", std::nullopt, std::nullopt},
        {"a hardware answer without HEVC", "echo '{\"hardware\": {\"h264\": true}}'", std::nullopt,
         std::nullopt},
        {"nothing at all", "true", std::nullopt, std::nullopt},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        const fs::path child = script(folder, failure.body);
        platform::ChildProcessLimits measuring = EncoderCapabilitiesProbe::childLimits();
        platform::ChildProcessLimits checking = EncoderCapabilitiesProbe::hardwareCheckLimits();
        if (failure.timeLimit) {
            measuring.timeLimit = checking.timeLimit = *failure.timeLimit;
        }
        try {
            EncoderCapabilitiesProbe::measureInChild(child, measuring);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), failure.message.value_or(noFigures));
        }
        EXPECT_EQ(EncoderCapabilitiesProbe::hardwareInChild(child, checking),
                  HardwareCheck(NoHardwareAnswer{failure.message.value_or(noAnswer)}));
    }
    // Stopped from another thread (the host quitting) while the child still measures.
    platform::CancellationSource stop;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.cancel();
    });
    try {
        EncoderCapabilitiesProbe::measureInChild(
            script(folder, "exec sleep 30"), EncoderCapabilitiesProbe::childLimits(), stop.token());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "the measuring process was stopped");
    }
    stopper.join();
    const std::string notStarted =
        "the measuring process could not be started: No such file or directory";
    try {
        EncoderCapabilitiesProbe::measureInChild(folder.path() / "missing");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), notStarted);
    }
    EXPECT_EQ(EncoderCapabilitiesProbe::hardwareInChild(folder.path() / "missing"),
              HardwareCheck(NoHardwareAnswer{notStarted}));
}

struct ChildSide {
    int exitCode = -1;
    std::string output;
    std::string errors;
};

std::string readToEnd(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// Reads what a forked process wrote to `fd` (and to `errorFd`, when given) and its exit code.
ChildSide collect(pid_t pid, int fd, int errorFd = -1) {
    ChildSide side;
    side.output = readToEnd(fd);
    if (errorFd >= 0) {
        side.errors = readToEnd(errorFd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    side.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return side;
}

// Work that answers at once.
EncoderCapabilitiesProbe::ChildWork answering() {
    EncoderCapabilitiesProbe::ChildWork work;
    work.measure = [](const EncoderCapabilitiesProbe::Progress&) { return measuredFigures(51); };
    work.hardware = [](const EncoderCapabilitiesProbe::Progress&) {
        return HardwareEncoders{false, true};
    };
    return work;
}

// In a forked process: the child's side as main() runs it, given `host` as the host's id and
// `request` after it. Ends the process with its exit code.
[[noreturn]] void childSide(int outputFd, std::string host, std::string request = {},
                            const EncoderCapabilitiesProbe::ChildWork& work = answering()) {
    ::dup2(outputFd, STDOUT_FILENO);
    std::string program = "orvane";
    std::string flag(EncoderCapabilitiesProbe::childFlag);
    char* argv[] = {program.data(), flag.data(), host.data(), request.data(), nullptr};
    const auto code =
        EncoderCapabilitiesProbe::runChildIfAsked(request.empty() ? 3 : 4, argv, work);
    std::fflush(stdout);
    ::_exit(code.value_or(99));
}

ChildSide runChildSide(const std::string& host, const std::string& request = {},
                       const EncoderCapabilitiesProbe::ChildWork& work = answering()) {
    int fds[2];
    int errorFds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    if (::pipe(errorFds) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::close(errorFds[0]);
        ::dup2(errorFds[1], STDERR_FILENO);
        childSide(fds[1], host, request, work);
    }
    ::close(fds[1]);
    ::close(errorFds[1]);
    return collect(pid, fds[0], errorFds[0]);
}

EncoderCapabilities figuresIn(const std::string& output) {
    return capabilitiesFromJson(nlohmann::json::parse(output).at("capabilities")).value();
}

TEST(EncoderCapabilitiesProbe, TheChildMeasuresWhileItsParentIsTheHostItWasGiven) {
    const std::string host = std::to_string(::getpid());
    const ChildSide measured = runChildSide(host);
    EXPECT_EQ(measured.exitCode, 0);
    EXPECT_EQ(figuresIn(measured.output), measuredFigures(51));
    // Asked for the hardware encoders alone: only those.
    const ChildSide hardware =
        runChildSide(host, std::string(EncoderCapabilitiesProbe::hardwareOnly));
    EXPECT_EQ(hardware.exitCode, 0);
    EXPECT_EQ(nlohmann::json::parse(hardware.output),
              (nlohmann::json{{"hardware", {{"h264", false}, {"hevc", true}}}}));
    const ChildSide unknown = runChildSide(host, "everything");
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_EQ(unknown.output, "");
    EXPECT_EQ(unknown.errors, "the encoders could not be measured: unknown request\n");

    // Another process than its parent: the host has gone, nothing is measured.
    for (const std::string& other :
         {std::string("1"), std::to_string(::getpid() + 1), std::string("x"), std::string("")}) {
        SCOPED_TRACE(other);
        const ChildSide gone = runChildSide(other);
        EXPECT_NE(gone.exitCode, 0);
        EXPECT_EQ(gone.output, "");
    }
}

// Stuck as after a failed allocation under an address-space limit: in a call that never
// returns, holding a lock that the message could need (standard error's own).
[[noreturn]] void stayStuck() {
    ::flockfile(stderr);
    for (;;) {
        ::pause();
    }
}

TEST(EncoderCapabilitiesProbe, AChildWhoseWorkStopsGettingOnEndsItselfWithAMessage) {
    // Well before the host would end it, without a word.
    EXPECT_LE(EncoderCapabilitiesProbe::childStallLimit * 2,
              EncoderCapabilitiesProbe::hardwareCheckLimits().timeLimit);
    EXPECT_LE(EncoderCapabilitiesProbe::childStallLimit * 2,
              EncoderCapabilitiesProbe::childLimits().timeLimit);

    using Progress = EncoderCapabilitiesProbe::Progress;
    const auto getOn = [](const Progress& progress, std::chrono::milliseconds during) {
        const auto end = std::chrono::steady_clock::now() + during;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            progress();
        }
    };
    const std::chrono::milliseconds limit(1000);
    struct Case {
        const char* name;
        std::string request;
        EncoderCapabilitiesProbe::ChildWork work;
        int exitCode;
        std::string errors;
    };
    auto work = answering();
    work.stallLimit = limit;
    std::vector<Case> cases;
    cases.reserve(3);
    Case& hardware = cases.emplace_back(Case{"a hardware check stuck in its first call",
                                             std::string(EncoderCapabilitiesProbe::hardwareOnly),
                                             work, EncoderCapabilitiesProbe::stalledExitCode,
                                             "the hardware encoders could not be checked: no "
                                             "progress in 1 s\n"});
    hardware.work.hardware = [](const Progress&) -> HardwareEncoders { stayStuck(); };
    Case& measurement =
        cases.emplace_back(Case{"a measurement stuck after getting on for a while", "", work,
                                EncoderCapabilitiesProbe::stalledExitCode,
                                "the encoders could not be measured: no progress in 1 s\n"});
    measurement.work.measure = [getOn, limit](const Progress& progress) -> EncoderCapabilities {
        getOn(progress, limit * 3 / 2);
        stayStuck();
    };
    // Longer than the limit in all, never that long without getting on.
    Case& slow = cases.emplace_back(Case{"a measurement that keeps getting on", "", work, 0, ""});
    slow.work.measure = [getOn, limit](const Progress& progress) {
        getOn(progress, limit * 2);
        return measuredFigures(51);
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const ChildSide side = runChildSide(std::to_string(::getpid()), each.request, each.work);
        EXPECT_EQ(side.exitCode, each.exitCode);
        EXPECT_EQ(side.errors, each.errors);
        if (each.exitCode == 0) {
            EXPECT_EQ(figuresIn(side.output), measuredFigures(51));
        } else {
            EXPECT_EQ(side.output, "");
        }
    }
}

TEST(EncoderCapabilitiesProbe, TheChildOfAHostThatIsProcessOneMeasures) {
    // A container's entry point is process 1 of its own process namespace: made here with a
    // forked process that enters a new namespace, whose first child is its process 1.
    constexpr int noNamespace = 77;
    constexpr int notProcessOne = 76;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t outer = ::fork();
    if (outer == 0) {
        ::close(fds[0]);
        if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
            ::_exit(noNamespace);
        }
        const pid_t host = ::fork();
        if (host == 0) {
            if (::getpid() != 1) {
                ::_exit(notProcessOne);
            }
            const pid_t child = ::fork();
            if (child == 0) {
                childSide(fds[1], "1");
            }
            ::close(fds[1]);
            int status = 0;
            ::waitpid(child, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 98);
        }
        ::close(fds[1]);
        int status = 0;
        ::waitpid(host, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 98);
    }
    ::close(fds[1]);
    const ChildSide side = collect(outer, fds[0]);
    if (side.exitCode == noNamespace) {
        GTEST_SKIP() << "no process namespace can be made here";
    }
    EXPECT_EQ(side.exitCode, 0);
    EXPECT_EQ(figuresIn(side.output), measuredFigures(51));
}

} // namespace
} // namespace orvane
