// Fuzzes the starting-screens file of the simulated display server, which a launch option
// names. Properties, each a crash when broken: parsing either gives displays or throws
// SimulatedDisplayConfigError; a server started with the displays it gives answers its lists
// and every display's bounds, modes and UUID, and keeps its main display at the origin.

#include "Platform/displays/SimulatedDisplayConfig.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane::platform;
    std::vector<SimulatedDisplaySpec> specs;
    try {
        specs = parseSimulatedDisplays(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const SimulatedDisplayConfigError&) {
        return 0;
    }
    VirtualRuntime runtime;
    SimulatedDisplayServer server(runtime, specs);
    std::uint32_t count = 0;
    if (server.activeDisplayList(0, nullptr, &count) != DisplayError::success ||
        count != specs.size()) {
        std::abort();
    }
    std::vector<DisplayID> ids(count);
    server.activeDisplayList(count, ids.data(), &count);
    for (DisplayID id : ids) {
        (void)server.bounds(id);
        (void)server.allModes(id, true);
        (void)server.uuid(id);
    }
    const DisplayRect main = server.bounds(server.mainDisplay());
    if (main.x != 0 || main.y != 0) {
        std::abort();
    }
    return 0;
}
