#pragma once

// The starting screens of the simulated display server, read from a JSON file that a launch
// option names. The file is one object with a "displays" array; each display:
//
//   {"name": "Studio", "uuid": "…", "builtin": false, "main": false,
//    "millimetres": [597, 336], "origin": [1512, 0], "rotation": 0,
//    "modes": [{"points": [2560, 1440], "pixels": [5120, 2880], "refresh": 60,
//               "usable": true, "lowResolutionDuplicate": false}],
//    "current": 0}
//
// Only "modes" is required (at least one); "pixels" defaults to the points, "refresh" to 60,
// "current" to 0. Anything malformed is refused as a whole with a reason naming the place.

#include "Platform/displays/SimulatedDisplayServer.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

class SimulatedDisplayConfigError : public std::runtime_error {
public:
    explicit SimulatedDisplayConfigError(const std::string& reason)
        : std::runtime_error("the simulated displays file is not usable: " + reason) {}
    std::string description() const { return what(); }
};

std::vector<SimulatedDisplaySpec> parseSimulatedDisplays(std::string_view json);
std::vector<SimulatedDisplaySpec> loadSimulatedDisplays(const std::filesystem::path& file);

// The screens the host starts with: those of `file` when the launch option names one (throws
// SimulatedDisplayConfigError when it is not usable), else the one built-in screen.
std::vector<SimulatedDisplaySpec>
startingDisplays(const std::optional<std::filesystem::path>& file);

} // namespace orvane::platform
