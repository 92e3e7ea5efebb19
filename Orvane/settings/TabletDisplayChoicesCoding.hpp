#pragma once

#include "Orvane/settings/MoveOverSnapshot.hpp"
#include "Orvane/shared/PixelSize.hpp"
#include "Orvane/shared/TabletDisplayChoices.hpp"
#include "Orvane/shared/TabletPosition.hpp"

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace orvane {

// The stored forms of a tablet's display choices in "tablet-display-choices.json". Reading is
// tolerant: a missing or unusable value reads as its default, and nothing throws.
namespace choices_coding {

// A record object as the choices it holds; anything but an object reads as the defaults.
TabletDisplayChoices decodeRecord(const nlohmann::json& record);
// All four keys in their written forms.
nlohmann::json encodeRecord(const TabletDisplayChoices& choices);

// [width, height], both integers greater than 0.
std::optional<PixelSize> decodeSize(const nlohmann::json& value);
nlohmann::json encodeSize(PixelSize size);
// {"points": size, "backing": size}.
std::optional<RealMode> decodeMode(const nlohmann::json& value);
nlohmann::json encodeMode(const RealMode& mode);
// {"placement": "fresh"} or {"anchor": UUID text, "edge": edge text, "offset": integer};
// anything unusable reads as fresh.
TabletPosition decodePosition(const nlohmann::json& value);
nlohmann::json encodePosition(const TabletPosition& position);

// The "moveOver" object: {"done": true, "points": size, "backing": size, "origin": position
// object, "eligible": ids sorted ascending}. Absent unless "done" is true and both sizes are
// usable; an unusable origin reads as fresh and an "eligible" that is not an array of strings as
// empty.
std::optional<MoveOverSnapshot> decodeSnapshot(const nlohmann::json& value);
nlohmann::json encodeSnapshot(const MoveOverSnapshot& snapshot);

// Whether `text` is a UUID in its text form (8-4-4-4-12 hex digits, either case).
bool isUUIDText(std::string_view text);

} // namespace choices_coding
} // namespace orvane
