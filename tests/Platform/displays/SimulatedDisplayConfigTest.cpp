/*
 * Checks how a JSON description becomes simulated display specs, which defaults fill the gaps, and
 * how malformed input is refused with the place of the fault. It also checks the choice of
 * starting displays, with and without a file.
 */
#include "Platform/displays/SimulatedDisplayConfig.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

// The first display sets most keys and the second only the required modes, so the pair covers
// given values and defaults.
TEST(SimulatedDisplayConfig, ReadsDisplaysWithTheirDefaults) {
    const auto specs = parseSimulatedDisplays(R"({"displays": [
        {"name": "Studio", "uuid": "U-1", "main": true, "millimetres": [597, 336],
         "origin": [0, 0], "rotation": 90,
         "modes": [{"points": [2560, 1440], "pixels": [5120, 2880], "refresh": 60},
                   {"points": [1280, 720], "lowResolutionDuplicate": true}],
         "current": 1},
        {"modes": [{"points": [1920, 1080]}]}]})");
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_EQ(specs[0].name, "Studio");
    EXPECT_EQ(specs[0].uuid, "U-1");
    EXPECT_TRUE(specs[0].main);
    EXPECT_EQ(specs[0].rotation, 90);
    EXPECT_EQ(specs[0].currentMode, 1u);
    EXPECT_EQ(specs[0].modes[0].pixelWidth, 5120);
    EXPECT_TRUE(specs[0].modes[1].lowResolutionDuplicate);
    // This mode gives no pixels, so its backing equals its points: 1280 wide, at one pixel per
    // point.
    EXPECT_EQ(specs[0].modes[1].pixelWidth, 1280);
    EXPECT_FALSE(specs[1].uuid);
    EXPECT_EQ(specs[1].currentMode, 0u);
    // A mode without a refresh rate gets 60.
    EXPECT_EQ(specs[1].modes[0].refreshRate, 60);
}

TEST(SimulatedDisplayConfig, RefusesMalformedFilesWithTheirPlace) {
    // Each case pairs an input with a fragment of the expected message, usually the path to the
    // bad value. The origin of 3000000000 exceeds 2147483647, the largest signed 32-bit number,
    // and a current of 1 is out of range with a single mode, as indexes start at 0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{", "not JSON"},
        {"[]", "must hold an object"},
        {R"({"displays": []})", "\"displays\" must be a non-empty array"},
        {R"({"displays": [{}]})", "displays[0].modes must be a non-empty array"},
        {R"({"displays": [{"modes": [{"points": [0, 10]}]}]})", "displays[0].modes[0].points[0]"},
        {R"({"displays": [{"modes": [{"points": [10.5, 10]}]}]})", "must be a whole number"},
        {R"({"displays": [{"origin": [3000000000, 0], "modes": [{"points": [1, 1]}]}]})",
         "displays[0].origin[0] must lie within"},
        {R"({"displays": [{"current": 1, "modes": [{"points": [1, 1]}]}]})", "displays[0].current"},
        {R"({"displays": [{"main": true, "modes": [{"points": [1, 1]}]},
                          {"main": true, "modes": [{"points": [1, 1]}]}]})",
         "more than one main display"},
        {R"({"displays": [{"builtin": 1, "modes": [{"points": [1, 1]}]}]})",
         "displays[0].builtin must be true or false"},
    };
    for (const auto& [text, reason] : cases) {
        try {
            parseSimulatedDisplays(text);
            // Reached only when the parser accepts the text. An exception of another type leaves
            // the loop and fails the test.
            ADD_FAILURE() << text;
        } catch (const SimulatedDisplayConfigError& error) {
            EXPECT_NE(error.description().find(reason), std::string::npos)
                << error.description() << " for " << text;
        }
    }
}

TEST(SimulatedDisplayConfig, WithoutAFileTheHostStartsWithTheBuiltInScreen) {
    const auto specs = startingDisplays(std::nullopt);
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_TRUE(specs[0].builtin);
    // The current mode is an index into modes; here it must be set, as it is dereferenced. The
    // backing of 3024 is twice the 1512 points.
    EXPECT_EQ(specs[0].modes[*specs[0].currentMode].width, 1512);
    EXPECT_EQ(specs[0].modes[*specs[0].currentMode].pixelWidth, 3024);

    // The process id keeps test runs in parallel from sharing one file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("orvane-displays-" + std::to_string(::getpid()) + ".json");
    {
        // The inner scope closes the stream, so the text is on disk before it is read back.
        std::ofstream out(path);
        out << R"({"displays": [{"modes": [{"points": [800, 600]}]}]})";
    }
    EXPECT_EQ(startingDisplays(path).at(0).modes.at(0).width, 800);
    std::filesystem::remove(path);
    // A path that was given but cannot be read is an error; it does not fall back to the built-in
    // screen.
    EXPECT_THROW(startingDisplays(std::filesystem::path("/nonexistent/displays.json")),
                 SimulatedDisplayConfigError);
}

} // namespace
} // namespace orvane::platform
