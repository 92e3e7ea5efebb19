/*
 * Paints a scene into a caller's buffer of 4-byte pixels, back to front: background and text
 * region row by row, then the clock, then the pointer over whatever is there. Positions are worked
 * out in the display's backing pixels and turned into picture pixels by Scale at the last moment,
 * so one layout serves every picture size. Solid shapes are copied from prepared one-colour rows,
 * which must be at least as wide as the shape. No state is kept between calls, so the picture
 * depends on the arguments alone.
 */
#include "Platform/capture/SimulatedScreen.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace orvane::platform {

namespace {

struct Colour {
    std::uint8_t blue = 0;
    std::uint8_t green = 0;
    std::uint8_t red = 0;
};

void put(std::uint8_t* pixel, Colour colour) {
    pixel[0] = colour.blue;
    pixel[1] = colour.green;
    pixel[2] = colour.red;
    pixel[3] = 0;
}

void fillRow(std::vector<std::uint8_t>& row, std::int32_t width, Colour colour) {
    row.resize(static_cast<std::size_t>(width) * 4);
    for (std::int32_t x = 0; x < width; ++x) {
        put(row.data() + static_cast<std::size_t>(x) * 4, colour);
    }
}

// Maps backing pixels of the display to pixels of the picture.
struct Scale {
    std::int64_t displayWidth;
    std::int64_t displayHeight;
    std::int32_t width;
    std::int32_t height;

    // Rounds down and clamps to 0..width; width itself is allowed because results also serve as
    // exclusive right edges. With a 2560 wide display and a 1280 wide picture, 100 gives 50 and
    // -10 gives 0.
    std::int32_t x(std::int64_t backing) const {
        return static_cast<std::int32_t>(
            std::clamp<std::int64_t>(backing * width / displayWidth, 0, width));
    }
    std::int32_t y(std::int64_t backing) const {
        return static_cast<std::int32_t>(
            std::clamp<std::int64_t>(backing * height / displayHeight, 0, height));
    }
    std::int64_t backingY(std::int32_t row) const { return row * displayHeight / height; }
};

// Right and bottom are exclusive. Nothing is clipped here, so callers pass edges already inside
// the picture.
void fillRect(std::uint8_t* pixels, std::int32_t bytesPerRow, std::int32_t left, std::int32_t top,
              std::int32_t right, std::int32_t bottom, const std::vector<std::uint8_t>& colourRow) {
    // Small shapes can scale down to nothing, and a negative width would turn into a huge size_t
    // below.
    if (right <= left || bottom <= top) {
        return;
    }
    const auto bytes = static_cast<std::size_t>(right - left) * 4;
    for (std::int32_t y = top; y < bottom; ++y) {
        std::memcpy(pixels + static_cast<std::ptrdiff_t>(y) * bytesPerRow + left * 4,
                    colourRow.data(), bytes);
    }
}

} // namespace

void paintSimulatedScene(const SimulatedScene& scene, std::uint8_t* pixels,
                         std::int32_t bytesPerRow, std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0 || scene.displayWidth <= 0 || scene.displayHeight <= 0) {
        return;
    }
    const Scale scale{scene.displayWidth, scene.displayHeight, width, height};
    const auto rowBytes = static_cast<std::size_t>(width) * 4;

    // Background: a horizontal ramp tinted per display, one row copied down the picture.
    std::vector<std::uint8_t> background(rowBytes);
    // Stays within 40 to 199, so both it and 255 - tint fit a byte: display 1 gets 40 + 37 = 77,
    // and red 178.
    const auto tint = static_cast<std::uint8_t>(40 + (scene.displayID * 37) % 160);
    for (std::int32_t x = 0; x < width; ++x) {
        const auto ramp = static_cast<std::uint8_t>(x * 200 / width + 30);
        put(background.data() + static_cast<std::size_t>(x) * 4,
            {tint, ramp, static_cast<std::uint8_t>(255 - tint)});
    }

    // The scrolling region: text lines 32 backing pixels apart, each a row of "words" that
    // differs from its neighbours, moving up by `scrollOffset`.
    const std::int64_t regionTop = scene.displayHeight * 5 / 8;
    const std::int64_t regionBottom = scene.displayHeight * 7 / 8;
    const std::int32_t regionTopRow = scale.y(regionTop);
    const std::int32_t regionBottomRow = scale.y(regionBottom);
    constexpr std::int64_t lineHeight = 32;
    constexpr std::int64_t inkTop = 8;
    constexpr std::int64_t inkBottom = 24;
    constexpr int lineKinds = 4;
    std::vector<std::uint8_t> paper;
    fillRow(paper, width, {236, 236, 236});
    std::array<std::vector<std::uint8_t>, lineKinds> lines;
    for (int kind = 0; kind < lineKinds; ++kind) {
        lines[kind] = paper;
        // Words of 40 to 110 backing pixels with 16-pixel gaps, laid out differently per kind.
        std::int64_t x = 24 + kind * 13;
        int word = kind;
        // Kind 0 starts at 24 with a word 40 wide, then at 80 with one of 69 (40 + 29); the last
        // word is cut at the right margin.
        while (x < scene.displayWidth - 24) {
            const std::int64_t length = 40 + (word * 29) % 71;
            const std::int32_t from = scale.x(x);
            const std::int32_t to = scale.x(std::min(x + length, scene.displayWidth - 24));
            for (std::int32_t px = from; px < to; ++px) {
                put(lines[kind].data() + static_cast<std::size_t>(px) * 4, {60, 50, 40});
            }
            x += length + 16;
            ++word;
        }
    }

    for (std::int32_t row = 0; row < height; ++row) {
        std::uint8_t* line = pixels + static_cast<std::ptrdiff_t>(row) * bytesPerRow;
        if (row < regionTopRow || row >= regionBottomRow) {
            std::memcpy(line, background.data(), rowBytes);
            continue;
        }
        const std::int64_t y = scale.backingY(row) - regionTop + scene.scrollOffset;
        // With no scroll offset, rounding can put the first row just above the region. Its
        // remainder is then zero or negative, which picks paper before a negative line index could
        // be used.
        const std::int64_t within = y % lineHeight;
        const auto* source =
            within >= inkTop && within < inkBottom
                ? lines[static_cast<std::size_t>((y / lineHeight) % lineKinds)].data()
                : paper.data();
        std::memcpy(line, source, rowBytes);
    }

    // The clock: a bar that fills over each second and sixteen squares counting the seconds.
    std::vector<std::uint8_t> colourRow;
    const std::int64_t clockLeft = scene.displayWidth / 16;
    const std::int64_t clockTop = scene.displayHeight / 16;
    const std::int64_t clockWidth = scene.displayWidth / 3;
    const std::int64_t barHeight = std::max<std::int64_t>(scene.displayHeight / 40, 2);
    fillRow(colourRow, width, {30, 30, 30});
    fillRect(pixels, bytesPerRow, scale.x(clockLeft), scale.y(clockTop),
             scale.x(clockLeft + clockWidth), scale.y(clockTop + barHeight), colourRow);
    // Tenth 0 already fills a tenth of the bar and tenth 9 all of it.
    fillRow(colourRow, width, {40, 200, 255});
    fillRect(pixels, bytesPerRow, scale.x(clockLeft), scale.y(clockTop),
             scale.x(clockLeft + clockWidth * (scene.clockTenths % 10 + 1) / 10),
             scale.y(clockTop + barHeight), colourRow);
    const std::int64_t seconds = scene.clockTenths / 10;
    const std::int64_t square = clockWidth / 16;
    const std::int64_t squaresTop = clockTop + barHeight * 2;
    std::vector<std::uint8_t> lit;
    std::vector<std::uint8_t> unlit;
    fillRow(lit, width, {80, 255, 80});
    fillRow(unlit, width, {20, 60, 20});
    for (int bit = 0; bit < 16; ++bit) {
        // Bit 0 is the rightmost square. On a 1920 wide display the squares are 40 wide, so bit 0
        // starts at 720 and is painted from 721 to 759, leaving gaps. Higher bits are dropped, so
        // the counter wraps after 65536 seconds.
        const std::int64_t left = clockLeft + (15 - bit) * square;
        fillRect(pixels, bytesPerRow, scale.x(left + 1), scale.y(squaresTop),
                 scale.x(left + square - 1), scale.y(squaresTop + square),
                 (seconds >> bit) & 1 ? lit : unlit);
    }

    // The pointer: an arrow 12 wide and 20 high, black with a white edge, tip at the position.
    if (scene.pointerX && scene.pointerY) {
        fillRow(colourRow, width, {0, 0, 0});
        std::vector<std::uint8_t> edge;
        fillRow(edge, width, {255, 255, 255});
        for (std::int64_t dy = 0; dy < 20; ++dy) {
            const std::int64_t span = std::min<std::int64_t>(dy * 12 / 20 + 1, 12);
            const std::int32_t top = scale.y(*scene.pointerY + dy);
            // At least one picture row here, and one column below, so the arrow survives scaling
            // down.
            const std::int32_t bottom = std::max(scale.y(*scene.pointerY + dy + 1), top + 1);
            const std::int32_t left = scale.x(*scene.pointerX);
            const std::int32_t right = std::max(scale.x(*scene.pointerX + span), left + 1);
            if (top >= height) {
                break;
            }
            fillRect(pixels, bytesPerRow, left, top, std::min(right, width),
                     std::min(bottom, height), edge);
            // Inset by one picture pixel on both sides: white from 100 to 112 leaves black from
            // 101 to 111. Spans of one or two pixels stay white.
            fillRect(pixels, bytesPerRow, std::min(left + 1, right), top,
                     std::min(right - 1, width), std::min(bottom, height), colourRow);
        }
    }
}

} // namespace orvane::platform
