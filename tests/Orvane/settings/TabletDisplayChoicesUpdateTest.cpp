/*
 * Decodes tablet choice records from JSON literals, merges edits into a choices document, and
 * follows a display move through to the file on disk. The fixture gives each test its own
 * temporary directory and a store that finds its file through a callback. Edits of the document
 * run on a JSON value in memory and need no file. The last test writes a file first, connects the
 * coordinator to the store, moves the display, lets virtual time pass and then reads the file
 * back.
 */
#include "Orvane/display/DisplayConfigurator.hpp"
#include "Orvane/display/DisplayReconfigurationCoordinator.hpp"
#include "Orvane/settings/TabletDisplayChoicesCoding.hpp"
#include "Orvane/settings/TabletDisplayChoicesStore.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/AtomicFile.hpp"
#include "Platform/system/Log.hpp"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using transport::WireRotation;

const std::string uuid = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
// The two strings show the same text but differ in bytes: this one has É as a single code point,
// the next has E followed by a combining acute accent. A lookup that compared bytes would treat
// them as two devices.
const std::string nfc = "\xC3\x89lodie";
const std::string nfd = "E\xCC\x81lodie";

// Each value is judged on its own, so a bad one falls back to its default and decoding goes on.
// Unknown keys such as zzz are skipped.
TEST(TabletDisplayChoicesCodingTest, UnusableValuesReadAsTheirDefaults) {
    const RealMode mode{{1280, 800}, {2560, 1600}};
    struct Row {
        std::string record;
        TabletDisplayChoices choices;
    };
    // Where two forms compete, one wins: automatic true overrides a scale, and a ladderIndex of 3
    // beats legacyPixels beside it. Scale 150 is accepted while 19 and 401 are not. A position
    // needs a valid anchor, a lower-case edge and an offset together, and the anchor keeps the
    // letter case it was written in.
    const Row rows[] = {
        {R"({})", {}},
        {R"([1,2])", {}},
        {R"({"rotation":3,"zzz":1})", {.rotation = WireRotation::rotated270}},
        {R"({"rotation":9})", {}},
        {R"({"rotation":"1"})", {}},
        {R"({"textSize":{"automatic":false,"scale":150}})", {.textSize = ScaledTextSize{150}}},
        {R"({"textSize":{"scale":19}})", {}},
        {R"({"textSize":{"scale":401}})", {}},
        {R"({"textSize":{"automatic":true,"scale":150}})", {}},
        {R"({"textSize":{"mode":{"points":[1280,800],"backing":[2560,1600]}}})",
         {.textSize = PinnedTextSize{mode}}},
        {R"({"textSize":{"mode":{"points":[1280,800],"backing":[2560,0]}}})", {}},
        {R"({"resolution":{"ladderIndex":8}})", {}},
        {R"({"resolution":{"ladderIndex":3,"legacyPixels":[1280,800]}})",
         {.resolution = LadderResolution{3}}},
        {R"({"resolution":{"legacyPixels":[1280,800]}})",
         {.resolution = LegacyPixelsResolution{{1280, 800}}}},
        {R"({"resolution":{"legacyPixels":[1280,800,1]}})", {}},
        {R"({"resolution":{"legacyPixels":[1280,0]}})", {}},
        {R"({"resolution":{"legacyPixels":[1280.5,800]}})", {}},
        {R"({"position":{"placement":"fresh","anchor":")" + std::string() + uuid +
             R"(","edge":"top","offset":4}})",
         {}},
        {R"({"position":{"anchor":"not-a-uuid","edge":"top","offset":4}})", {}},
        {R"({"position":{"anchor":"37D8832A-2D66-02CA-B9F7-8F30A301B230","edge":"Top","offset":4}})",
         {}},
        {R"({"position":{"anchor":"37D8832A-2D66-02CA-B9F7-8F30A301B230","edge":"top"}})", {}},
        {R"({"position":{"anchor":"37d8832a-2d66-02ca-b9f7-8f30a301b230","edge":"left","offset":-5}})",
         {.position =
              AnchoredPosition{"37d8832a-2d66-02ca-b9f7-8f30a301b230", ScreenEdge::left, -5}}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(choices_coding::decodeRecord(json::parse(row.record)), row.choices) << row.record;
    }
    // What is written reads back as it was.
    const TabletDisplayChoices all{WireRotation::rotated180, PinnedTextSize{mode},
                                   LegacyPixelsResolution{{1280, 800}},
                                   AnchoredPosition{uuid, ScreenEdge::bottom, 12}};
    // All four fields are set, so one that the encoder dropped would break the equality.
    EXPECT_EQ(choices_coding::decodeRecord(choices_coding::encodeRecord(all)), all);
}

class TabletDisplayChoicesUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvane-choices-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array, and home can take it only after the call.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
    }
    void TearDown() override { fs::remove_all(home); }

    fs::path file() const { return home / "tablet-display-choices.json"; }
    void write(std::string_view text) const { platform::writeFileAtomically(file(), text); }
    json contents() const { return json::parse(platform::readTextFile(file())); }

    fs::path home;
    // The path is computed when the store asks for it, because home is still empty while the
    // members are constructed and SetUp fills it later. A path taken here would point into the
    // working directory.
    std::shared_ptr<TabletDisplayChoicesStore> store =
        std::make_shared<TabletDisplayChoicesStore>([this] { return file(); });
    platform::LogCapture capture;
};

TEST_F(TabletDisplayChoicesUpdateTest, ChoicesAreFoundUnderTheTabletsDeviceId) {
    // No file exists yet. That is the normal first start, so it reads as no choices and logs
    // nothing.
    EXPECT_EQ(store->choices("a"), std::nullopt);
    EXPECT_TRUE(capture.entries().empty());

    // An entry that is missing or not an object gives nullopt, while an empty object gives default
    // choices, so callers can tell an unknown tablet from one with nothing set. The last lookup
    // uses the decomposed spelling and must find the composed key.
    write(R"({"version":1,"tablets":{"a":{"rotation":1},"b":7,")" + nfc + R"(":{}}})");
    EXPECT_EQ(store->choices("a"), (TabletDisplayChoices{.rotation = WireRotation::rotated90}));
    EXPECT_EQ(store->choices("b"), std::nullopt);
    EXPECT_EQ(store->choices("c"), std::nullopt);
    EXPECT_EQ(store->choices(nfd), TabletDisplayChoices{});

    // The same store found "a" a moment ago, so this also shows that it notices the rewritten
    // file.
    write(R"({"version":1,"tablets":[]})");
    EXPECT_EQ(store->choices("a"), std::nullopt);
}

TEST_F(TabletDisplayChoicesUpdateTest, AnUpdateWritesOnlyWhatChanged) {
    const auto rotate = [](TabletDisplayChoices& choices) {
        choices.rotation = WireRotation::rotated90;
    };
    const auto nothing = [](TabletDisplayChoices&) {};
    const auto pin = [](TabletDisplayChoices& choices) {
        choices.textSize = PinnedTextSize{{{960, 600}, {1920, 1200}}};
    };
    struct Row {
        const char* what;
        std::string root;
        std::string id;
        std::function<void(TabletDisplayChoices&)> change;
        bool changed;
        std::string after;
    };
    // In the third row rotation 9 reads as the default and pin leaves rotation alone, so the
    // stored 9 stays and just textSize is added. In the second row nothing is edited, yet creating
    // the empty record still counts as a change.
    const Row rows[] = {
        {"new record, one field", R"({"version":1})", "a", rotate, true,
         R"({"version":1,"tablets":{"a":{"rotation":1}}})"},
        {"new record, all defaults", R"({"version":1,"tablets":{"b":{}}})", "a", nothing, true,
         R"({"version":1,"tablets":{"a":{},"b":{}}})"},
        {"unusable and unknown values stay", R"({"tablets":{"a":{"rotation":9,"zzz":[1]}}})", "a",
         pin, true,
         R"({"tablets":{"a":{"rotation":9,"zzz":[1],
             "textSize":{"mode":{"backing":[1920,1200],"points":[960,600]}}}}})"},
        {"the value already stored", R"({"tablets":{"a":{"rotation":1}}})", "a", rotate, false,
         R"({"tablets":{"a":{"rotation":1}}})"},
        {"a record that is not an object is replaced", R"({"tablets":{"a":3}})", "a", rotate, true,
         R"({"tablets":{"a":{"rotation":1}}})"},
        {"tablets that is not an object is replaced", R"({"tablets":"x","k":2})", "a", rotate, true,
         R"({"tablets":{"a":{"rotation":1}},"k":2})"},
        {"a canonically equal id keeps its record", R"({"tablets":{")" + nfc + R"(":{"z":0}}})",
         nfd, rotate, true, R"({"tablets":{")" + nfc + R"(":{"z":0,"rotation":1}}})"},
    };
    for (const auto& row : rows) {
        json root = json::parse(row.root);
        // update edits root in place and returns whether it changed. Both are checked, since a
        // value already stored must report false and leave the document as it was.
        EXPECT_EQ(store->update(root, row.id, row.change), row.changed) << row.what;
        EXPECT_EQ(root, json::parse(row.after)) << row.what;
    }
}

// The stream host's wiring: the coordinator records an edit made in the system's display
// settings into the choices file, keeping everything else in it.
TEST_F(TabletDisplayChoicesUpdateTest, AnOutsideEditReachesTheChoicesFile) {
    platform::VirtualRuntime runtime;
    platform::SimulatedDisplayServer server{
        runtime, {platform::SimulatedDisplayServer::defaultBuiltinScreen()}};
    platform::SimulatedDisplaySpec spec;
    spec.uuid = "5E1F0000-0000-4000-8000-00000000AB1E";
    spec.modes = {{1280, 800, 2560, 1600, 60, true, false}};
    spec.currentMode = 0;
    spec.x = 1512;
    const auto tablet = server.plugIn(spec, {.count = 0});
    DisplayConfigurator configurator{server};
    // moveOver and zzz play no part in positioning. They are here to prove that recording an edit
    // keeps them.
    write(
        R"({"version":1,"moveOver":{"done":true},"tablets":{"a":{"zzz":1,"position":{"anchor":")" +
        uuid + R"(","edge":"right","offset":0}}}})");

    auto coordinator = DisplayReconfigurationCoordinator::make(
        runtime, server, DisplayReconfigurationCoordinator::systemReadDisplay(server),
        DisplayReconfigurationCoordinator::systemIsActive(server));
    // The callbacks supply the record's id and the screens to anchor against. The configurator is
    // captured by reference, so it is declared before the coordinator and outlives it.
    coordinator->setOutsideEdits(OutsideEditRecording{
        store,
        [] { return std::optional<std::string>("a"); },
        [&configurator](std::uint32_t id) { return configurator.anchorScreens(id); },
        {}});
    coordinator->start(tablet);

    // x stays at 1512 and y goes to 150, so the tablet keeps its anchor and right edge, and the
    // offset goes from 0 to 150.
    server.move(tablet, 1512, 150);
    // Virtual time moves only on request, so work the coordinator schedules after the move gets to
    // run here.
    runtime.advance(1s);
    EXPECT_EQ(contents(), json::parse(R"({"version":1,"moveOver":{"done":true},"tablets":{"a":{
        "zzz":1,"position":{"anchor":")" +
                                      uuid + R"(","edge":"right","offset":150}}}})"));
    coordinator->stop();
}

} // namespace
} // namespace orvane
