#pragma once

// Text rules shared by several parts of the host. Device ids, names and serials compare under
// canonical equivalence (the composed and decomposed spellings of "é" are one text); lengths
// that a user sees count grapheme clusters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::platform {

// The length of the valid UTF-8 sequence that starts `text`, with its scalar value; 0 when the
// text is empty or starts with an invalid sequence (strict, as below).
std::size_t decodeUtf8Scalar(std::string_view text, std::uint32_t& scalar);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
bool isValidUtf8(std::string_view text);

// A key that is equal for canonically equivalent texts: the NFC form. Text that is not valid
// UTF-8 is its own key, byte for byte, so two different invalid texts never meet.
std::string canonicalKey(std::string_view text);
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// The number of extended grapheme clusters (what a reader counts as characters: "e" with a
// combining accent is one, a family emoji joined with zero-width joiners is one). Invalid UTF-8
// counts each bad byte as one.
std::size_t graphemeCount(std::string_view text);

} // namespace orvane::platform
