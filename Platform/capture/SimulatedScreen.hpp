#pragma once

#include <cstdint>
#include <optional>

namespace orvane::platform {

// What the simulated screen shows at one moment, in the display's backing pixels: a tinted
// background, a clock (a tenths bar and a binary seconds counter), a region of text lines that
// scrolls upwards, and the pointer. Two equal scenes paint the same picture, so comparing
// scenes tells whether the picture changed.
struct SimulatedScene {
    std::uint32_t displayID = 0;
    std::int64_t displayWidth = 0;
    std::int64_t displayHeight = 0;
    std::int64_t clockTenths = 0;
    std::int64_t scrollOffset = 0;
    // Where the pointer's tip is; absent when it is elsewhere or not drawn.
    std::optional<std::int64_t> pointerX;
    std::optional<std::int64_t> pointerY;
    bool operator==(const SimulatedScene&) const = default;
};

// Paints the scene scaled to width × height BGRX pixels. Cheap next to encoding: about one
// copy of the picture, no allocation beyond a few rows.
void paintSimulatedScene(const SimulatedScene& scene, std::uint8_t* pixels,
                         std::int32_t bytesPerRow, std::int32_t width, std::int32_t height);

} // namespace orvane::platform
