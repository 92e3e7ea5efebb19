#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::platform {

// How deep the JSON stores' files may nest. Their own documents need a handful of levels;
// copying, comparing and writing a parsed document recurses once per level, so a damaged or
// hostile file nested a hundred thousand levels deep would overflow the stack.
inline constexpr std::size_t maxJsonNesting = 64;

// Throws std::runtime_error when `text` opens more than `limit` arrays and objects inside one
// another (brackets within strings do not count). Runs before parsing and allocates nothing.
void checkJsonNesting(std::string_view text, std::size_t limit = maxJsonNesting);

} // namespace orvane::platform
