#pragma once

// A tablet names itself, and anyone on the network can send any name. These are the rules for
// such a name: how much of one is accepted when it is read, and how one is shown in the host's
// texts and windows. A shown name stays on one line, cannot reorder or imitate the words around
// it, and costs a bounded amount of layout, whatever was sent.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// Extended grapheme clusters hold a base and what extends it (combining marks, joiners,
// modifiers, variation selectors). Real text never needs more than this many extenders on one
// base; Unicode's stream-safe text format bounds runs of combining marks the same way.
inline constexpr std::size_t maxCodePointsPerGrapheme = 31;

// Whether `text` is a name that may be read: not empty, at most `maxGraphemes` graphemes and
// `maxBytes` bytes, and no grapheme of more than maxCodePointsPerGrapheme code points. The byte
// bound is checked first, so an oversized text costs nothing more.
bool nameFits(std::string_view text, std::size_t maxGraphemes, std::size_t maxBytes);

// The most graphemes a shown name keeps; a longer one (from a store written before the bounds)
// ends in "…".
inline constexpr std::size_t maxShownNameGraphemes = 256;

// The name as it is shown: control characters and line or paragraph separators turn into a
// space (a run of them into one), direction controls (embeddings, overrides, isolates, marks) go,
// typographic double quotes become plain ones so that a name cannot close the quotation it is
// shown in, code points past maxCodePointsPerGrapheme in a grapheme go, and invalid UTF-8 shows
// as U+FFFD. Spaces that this leaves at either end go as well.
std::string shownName(std::string_view name);

// The shown name in an isolate (FSI … PDI): for a name inside a sentence, so that its direction
// neither takes from nor gives to the words around it.
std::string isolatedName(std::string_view name);

inline constexpr std::string_view firstStrongIsolate = "\u2068";
inline constexpr std::string_view popDirectionalIsolate = "\u2069";

} // namespace orvane
