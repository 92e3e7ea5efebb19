/*
 * Translates between nlohmann JSON values and the typed display choices, one decoder and one
 * encoder per type, with no state between calls. Decoding works from the outside in: decodeRecord
 * and decodeSnapshot pick out members and hand each to the decoder for its type. Those check a
 * value's JSON type before extracting it, because nlohmann throws on a mismatched get. A decoder
 * that finds nothing usable returns an empty optional or a fresh position, and decodeRecord turns
 * the empty optionals into defaults. Keys and ranges are spelled out separately in each direction,
 * so a change to a stored form has to be made in both.
 */
#include "Orvane/settings/TabletDisplayChoicesCoding.hpp"

#include "Orvane/shared/ScreenEdge.hpp"

#include <cctype>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace orvane::choices_coding {

using nlohmann::json;
using transport::WireRotation;

namespace {

// Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned numbers,
// and a value above the int64 maximum would otherwise turn negative in the conversion.
// Floating-point numbers are refused even when whole, so 3 is accepted and 3.0 is not.
std::optional<std::int64_t> integerOf(const json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

// Returns a pointer into `object`, usable as long as that object lives and is not changed. A value
// that is not an object gives null just like a missing key, so callers can look up members without
// checking the type first.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Accepts null, so the result of member can be passed straight in. Only the JSON boolean counts: 1
// and "true" do not.
bool isTrue(const json* value) {
    return value && value->is_boolean() && value->get<bool>();
}

std::optional<WireRotation> decodeRotation(const json& value) {
    const auto number = integerOf(value);
    // The range has to be checked before the cast to eight bits; 256 would otherwise wrap to 0 and
    // pass as a valid rotation.
    if (!number || *number < 0 || *number > 3) {
        return std::nullopt;
    }
    return transport::wireRotationFromRaw(static_cast<std::uint8_t>(*number));
}

std::optional<TextSizeChoice> decodeTextSize(const json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    // The forms are tried in a fixed order: automatic, then scale, then mode. An unusable form
    // falls through to the next, so {"scale": 500} together with a usable "mode" reads as the
    // pinned mode, while {"scale": 500} alone reads as absent.
    if (isTrue(member(value, "automatic"))) {
        return AutomaticTextSize{};
    }
    if (const auto* scale = member(value, "scale")) {
        // Both bounds are included: 20 and 400 are accepted, 19 and 401 are not. The check also
        // guarantees that the cast to int below loses nothing.
        if (const auto hundredths = integerOf(*scale);
            hundredths && *hundredths >= 20 && *hundredths <= 400) {
            return ScaledTextSize{static_cast<int>(*hundredths)};
        }
    }
    if (const auto* mode = member(value, "mode")) {
        if (const auto decoded = decodeMode(*mode)) {
            return PinnedTextSize{*decoded};
        }
    }
    return std::nullopt;
}

std::optional<ResolutionChoice> decodeResolution(const json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    if (isTrue(member(value, "automatic"))) {
        return AutomaticResolution{};
    }
    if (const auto* ladder = member(value, "ladderIndex")) {
        // Indices 0 to 7 are accepted. Anything else goes on to "legacyPixels" instead of ending
        // the decoding, so an index of 8 beside usable pixels still yields those pixels.
        if (const auto index = integerOf(*ladder); index && *index >= 0 && *index <= 7) {
            return LadderResolution{static_cast<int>(*index)};
        }
    }
    if (const auto* pixels = member(value, "legacyPixels")) {
        if (const auto size = decodeSize(*pixels)) {
            return LegacyPixelsResolution{*size};
        }
    }
    return std::nullopt;
}

json encodeTextSize(const TextSizeChoice& choice) {
    if (const auto* scaled = std::get_if<ScaledTextSize>(&choice)) {
        return json{{"scale", scaled->hundredths}};
    }
    if (const auto* pinned = std::get_if<PinnedTextSize>(&choice)) {
        return json{{"mode", encodeMode(pinned->mode)}};
    }
    // Whatever alternative was not matched above is written as automatic, so a new alternative of
    // the variant needs its own branch before this line.
    return json{{"automatic", true}};
}

json encodeResolution(const ResolutionChoice& choice) {
    if (const auto* ladder = std::get_if<LadderResolution>(&choice)) {
        return json{{"ladderIndex", ladder->index}};
    }
    if (const auto* legacy = std::get_if<LegacyPixelsResolution>(&choice)) {
        return json{{"legacyPixels", encodeSize(legacy->pixels)}};
    }
    return json{{"automatic", true}};
}

} // namespace

bool isUUIDText(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    // The length is already known to be 36, so the four dash positions exist. The cast to unsigned
    // char is needed because isxdigit is undefined for negative char values, which bytes above 127
    // can be.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

std::optional<PixelSize> decodeSize(const json& value) {
    // The array test matters as well as the count, since an object with two members also has size
    // 2.
    if (!value.is_array() || value.size() != 2) {
        return std::nullopt;
    }
    const auto width = integerOf(value[0]);
    const auto height = integerOf(value[1]);
    if (!width || !height || *width <= 0 || *height <= 0) {
        return std::nullopt;
    }
    return PixelSize{*width, *height};
}

json encodeSize(PixelSize size) {
    return json::array({size.width, size.height});
}

std::optional<RealMode> decodeMode(const json& value) {
    // member copes with a value that is not an object, so that case ends at the null check below.
    const auto* points = member(value, "points");
    const auto* backing = member(value, "backing");
    if (!points || !backing) {
        return std::nullopt;
    }
    const auto pointSize = decodeSize(*points);
    const auto backingSize = decodeSize(*backing);
    if (!pointSize || !backingSize) {
        return std::nullopt;
    }
    return RealMode{*pointSize, *backingSize};
}

json encodeMode(const RealMode& mode) {
    return json{{"points", encodeSize(mode.points)}, {"backing", encodeSize(mode.backing)}};
}

TabletPosition decodePosition(const json& value) {
    // An explicit "fresh" wins even when anchor, edge and offset are present too. Any other
    // placement value is ignored and the anchored form is tried.
    if (const auto* placement = member(value, "placement");
        placement && placement->is_string() &&
        placement->get_ref<const std::string&>() == "fresh") {
        return FreshPosition{};
    }
    const auto* anchor = member(value, "anchor");
    const auto* edge = member(value, "edge");
    const auto* offset = member(value, "offset");
    // The order of these tests matters: get_ref throws when the value is not a string, so each
    // is_string check has to come before the text is read. The offset may be any integer that fits
    // in 64 bits, negative ones included.
    if (!anchor || !anchor->is_string() || !isUUIDText(anchor->get_ref<const std::string&>()) ||
        !edge || !edge->is_string() || !offset) {
        return FreshPosition{};
    }
    const auto side = screenEdgeFromText(edge->get_ref<const std::string&>());
    const auto along = integerOf(*offset);
    if (!side || !along) {
        return FreshPosition{};
    }
    return AnchoredPosition{anchor->get<std::string>(), *side, *along};
}

json encodePosition(const TabletPosition& position) {
    if (const auto* anchored = std::get_if<AnchoredPosition>(&position)) {
        return json{{"anchor", anchored->screen},
                    {"edge", std::string(screenEdgeText(anchored->edge))},
                    {"offset", anchored->offset}};
    }
    return json{{"placement", "fresh"}};
}

std::optional<MoveOverSnapshot> decodeSnapshot(const json& value) {
    if (!isTrue(member(value, "done"))) {
        return std::nullopt;
    }
    const auto* points = member(value, "points");
    const auto* backing = member(value, "backing");
    const auto pointSize = points ? decodeSize(*points) : std::nullopt;
    const auto backingSize = backing ? decodeSize(*backing) : std::nullopt;
    if (!pointSize || !backingSize) {
        return std::nullopt;
    }
    // Starts with a fresh origin and no eligible ids, which is what remains when those members are
    // missing or unusable.
    MoveOverSnapshot snapshot{{*pointSize, *backingSize}, FreshPosition{}, {}};
    if (const auto* origin = member(value, "origin")) {
        snapshot.origin = decodePosition(*origin);
    }
    if (const auto* eligible = member(value, "eligible"); eligible && eligible->is_array()) {
        // One element that is not a string discards the whole list: ["a", 3, "b"] gives an empty
        // set, not "a" and "b". Repeated ids collapse into one.
        std::set<std::string> ids;
        for (const auto& id : *eligible) {
            if (!id.is_string()) {
                ids.clear();
                break;
            }
            ids.insert(id.get<std::string>());
        }
        snapshot.eligible = std::move(ids);
    }
    return snapshot;
}

json encodeSnapshot(const MoveOverSnapshot& snapshot) {
    // A std::set iterates in ascending order.
    json eligible = json::array();
    for (const auto& id : snapshot.eligible) {
        eligible.push_back(id);
    }
    return json{{"done", true},
                {"points", encodeSize(snapshot.mode.points)},
                {"backing", encodeSize(snapshot.mode.backing)},
                {"origin", encodePosition(snapshot.origin)},
                {"eligible", std::move(eligible)}};
}

TabletDisplayChoices decodeRecord(const json& record) {
    TabletDisplayChoices choices;
    // A missing key leaves the field as TabletDisplayChoices initialises it, while a present but
    // unusable value is replaced by the default named here. Each field is handled alone, so one
    // bad value does not cost the others.
    if (const auto* rotation = member(record, "rotation")) {
        choices.rotation = decodeRotation(*rotation).value_or(WireRotation::standard);
    }
    if (const auto* textSize = member(record, "textSize")) {
        choices.textSize = decodeTextSize(*textSize).value_or(AutomaticTextSize{});
    }
    if (const auto* resolution = member(record, "resolution")) {
        choices.resolution = decodeResolution(*resolution).value_or(AutomaticResolution{});
    }
    if (const auto* position = member(record, "position")) {
        choices.position = decodePosition(*position);
    }
    return choices;
}

json encodeRecord(const TabletDisplayChoices& choices) {
    return json{{"rotation", transport::rawValue(choices.rotation)},
                {"textSize", encodeTextSize(choices.textSize)},
                {"resolution", encodeResolution(choices.resolution)},
                {"position", encodePosition(choices.position)}};
}

} // namespace orvane::choices_coding
