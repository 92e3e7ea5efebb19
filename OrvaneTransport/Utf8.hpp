#pragma once

#include <string_view>

namespace orvane::transport {

// Strict UTF-8: rejects overlong forms, surrogates (U+D800..U+DFFF), values above U+10FFFF,
// stray continuation bytes and truncated sequences.
bool isValidUtf8(std::string_view text) noexcept;

} // namespace orvane::transport
