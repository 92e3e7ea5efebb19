/*
 * Turns JSON text into the display specs the simulated server starts with, or throws a
 * SimulatedDisplayConfigError at the first value that does not fit. Control runs from
 * startingDisplays through the file loader to the parser of the whole text, which calls
 * parseDisplay for an entry and, through it, parseMode for a mode. The small readers above them
 * check type and range before they convert. They are handed the value's place as text, such as
 * displays[0].modes[2].points[1], which grows on the way down and opens the error message. Nothing
 * is kept between calls.
 */
#include "Platform/displays/SimulatedDisplayConfig.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace orvane::platform {

namespace {

using nlohmann::json;

// With both pixel sides at this limit a four-byte-per-pixel picture takes 32768 × 32768 × 4 bytes,
// 4 GiB, which stays well within the 64-bit arithmetic of the server's frame().
constexpr std::int64_t largestSide = 32768;
constexpr std::size_t mostDisplays = 32;

[[noreturn]] void refuse(const std::string& where, const std::string& what) {
    throw SimulatedDisplayConfigError(where + " " + what);
}

// Null means the key is absent. A key that holds JSON null is found, and then fails its reader's
// type check. The pointer leads into `object`, which has to outlive it.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::int64_t integer(const json& value, const std::string& where, std::int64_t low,
                     std::int64_t high) {
    // The test is on the stored type, not the value: 60.0 is parsed as floating point and is
    // refused as well.
    if (!value.is_number_integer()) {
        refuse(where, "must be a whole number");
    }
    // An unsigned number beyond the signed 64-bit range would change its value in a cast, so high
    // + 1 takes its place and fails the next check: 9223372036854775808 with a high of 32768
    // becomes 32769 and is refused. This needs `high` to lie below the largest signed 64-bit
    // value.
    const auto number =
        value.is_number_unsigned()
            ? (value.get<std::uint64_t>() >
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? high + 1
                   : static_cast<std::int64_t>(value.get<std::uint64_t>()))
            : value.get<std::int64_t>();
    if (number < low || number > high) {
        refuse(where, "must lie within " + std::to_string(low) + " to " + std::to_string(high));
    }
    return number;
}

double real(const json& value, const std::string& where) {
    if (!value.is_number() || !std::isfinite(value.get<double>())) {
        refuse(where, "must be a finite number");
    }
    return value.get<double>();
}

std::pair<std::int64_t, std::int64_t> pair(const json& value, const std::string& where,
                                           std::int64_t low, std::int64_t high) {
    if (!value.is_array() || value.size() != 2) {
        refuse(where, "must be an array of two numbers");
    }
    return {integer(value[0], where + "[0]", low, high),
            integer(value[1], where + "[1]", low, high)};
}

// The fallback is for an absent key alone; 0, 1, "true" and null are refused, not converted.
bool flag(const json& object, const char* key, const std::string& where, bool fallback) {
    const json* value = member(object, key);
    if (!value) {
        return fallback;
    }
    if (!value->is_boolean()) {
        refuse(where + "." + key, "must be true or false");
    }
    return value->get<bool>();
}

SimulatedModeSpec parseMode(const json& object, const std::string& where) {
    if (!object.is_object()) {
        refuse(where, "must be an object");
    }
    const json* points = member(object, "points");
    if (!points) {
        refuse(where + ".points", "is missing");
    }
    SimulatedModeSpec mode;
    std::tie(mode.width, mode.height) = pair(*points, where + ".points", 1, largestSide);
    // Set first and overwritten when "pixels" is present: [1920, 1080] alone gives 1920 × 1080
    // pixels for as many points, a mode without HiDPI.
    mode.pixelWidth = mode.width;
    mode.pixelHeight = mode.height;
    if (const json* pixels = member(object, "pixels")) {
        std::tie(mode.pixelWidth, mode.pixelHeight) =
            pair(*pixels, where + ".pixels", 1, largestSide);
    }
    // Without the key the spec keeps its own initial rate. A rate of 0 passes.
    if (const json* refresh = member(object, "refresh")) {
        mode.refreshRate = real(*refresh, where + ".refresh");
        if (mode.refreshRate < 0) {
            refuse(where + ".refresh", "must not be negative");
        }
    }
    mode.usableForDesktop = flag(object, "usable", where, true);
    mode.lowResolutionDuplicate = flag(object, "lowResolutionDuplicate", where, false);
    return mode;
}

SimulatedDisplaySpec parseDisplay(const json& object, const std::string& where) {
    if (!object.is_object()) {
        refuse(where, "must be an object");
    }
    SimulatedDisplaySpec spec;
    if (const json* name = member(object, "name")) {
        if (!name->is_string()) {
            refuse(where + ".name", "must be a text");
        }
        spec.name = name->get<std::string>();
    }
    if (const json* uuid = member(object, "uuid")) {
        if (!uuid->is_string() || uuid->get<std::string>().empty()) {
            refuse(where + ".uuid", "must be a non-empty text");
        }
        spec.uuid = uuid->get<std::string>();
    }
    spec.builtin = flag(object, "builtin", where, false);
    spec.main = flag(object, "main", where, false);
    if (const json* size = member(object, "millimetres")) {
        if (!size->is_array() || size->size() != 2) {
            refuse(where + ".millimetres", "must be an array of two numbers");
        }
        // Read as real numbers, unlike the origin, so a size such as 596.7 is accepted.
        spec.sizeInMillimetres = {real((*size)[0], where + ".millimetres[0]"),
                                  real((*size)[1], where + ".millimetres[1]")};
    }
    if (const json* origin = member(object, "origin")) {
        const auto [x, y] =
            pair(*origin, where + ".origin", std::numeric_limits<std::int32_t>::min(),
                 std::numeric_limits<std::int32_t>::max());
        spec.x = static_cast<std::int32_t>(x);
        spec.y = static_cast<std::int32_t>(y);
    }
    if (const json* rotation = member(object, "rotation")) {
        spec.rotation = real(*rotation, where + ".rotation");
    }
    const json* modes = member(object, "modes");
    if (!modes || !modes->is_array() || modes->empty()) {
        refuse(where + ".modes", "must be a non-empty array");
    }
    for (std::size_t i = 0; i < modes->size(); ++i) {
        spec.modes.push_back(parseMode((*modes)[i], where + ".modes[" + std::to_string(i) + "]"));
    }
    spec.currentMode = 0;
    if (const json* current = member(object, "current")) {
        // The array is known to be non-empty here, so the upper bound cannot be -1: with three
        // modes 0 to 2 pass and 3 is refused.
        spec.currentMode = static_cast<std::size_t>(
            integer(*current, where + ".current", 0, static_cast<std::int64_t>(modes->size()) - 1));
    }
    return spec;
}

} // namespace

std::vector<SimulatedDisplaySpec> parseSimulatedDisplays(std::string_view text) {
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception& error) {
        // A syntax error leaves as the same exception type as the other refusals, with the
        // library's own account of where it stopped.
        throw SimulatedDisplayConfigError(std::string("it is not JSON (") + error.what() + ")");
    }
    if (!root.is_object()) {
        refuse("the file", "must hold an object");
    }
    const json* displays = member(root, "displays");
    if (!displays || !displays->is_array() || displays->empty()) {
        refuse("\"displays\"", "must be a non-empty array");
    }
    if (displays->size() > mostDisplays) {
        refuse("\"displays\"", "holds more than " + std::to_string(mostDisplays) + " displays");
    }
    std::vector<SimulatedDisplaySpec> specs;
    int mains = 0;
    for (std::size_t i = 0; i < displays->size(); ++i) {
        specs.push_back(parseDisplay((*displays)[i], "displays[" + std::to_string(i) + "]"));
        mains += specs.back().main ? 1 : 0;
    }
    // None at all is accepted; the server then makes the first display it adds the main one.
    if (mains > 1) {
        refuse("\"displays\"", "names more than one main display");
    }
    return specs;
}

std::vector<SimulatedDisplaySpec> loadSimulatedDisplays(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw SimulatedDisplayConfigError("it cannot be read: " + file.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseSimulatedDisplays(text.str());
}

std::vector<SimulatedDisplaySpec>
startingDisplays(const std::optional<std::filesystem::path>& file) {
    if (!file) {
        return {SimulatedDisplayServer::defaultBuiltinScreen()};
    }
    return loadSimulatedDisplays(*file);
}

} // namespace orvane::platform
