/*
 * Turns the text of a tablet script into a list of timed actions, throwing UsageError at the first
 * thing it cannot accept. parseScript cuts the text into steps and each step into words, then
 * hands the time to parseScriptTime and the rest to parseAction. parseAction picks the variant
 * alternative by the action's name and fills its fields; pointer, pen, scroll and zoom steps go on
 * to parseInput. Nothing is sent here and no state is kept between calls: the result is plain
 * data, sorted by time.
 */
#include "tools/tablet/TabletScript.hpp"

#include "OrvaneTransport/WireEnums.hpp"
#include "tools/tablet/TabletOptions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <utility>

namespace orvane::tablet {
namespace {

// These spellings work directly as action names, so "penDown 10 20" is a whole action. parseAction
// looks here only after its own fixed names have failed to match.
constexpr std::array<std::pair<const char*, transport::InputKind>, 10> inputKindNames{{
    {"pointerMove", transport::InputKind::pointerMove},
    {"pointerDown", transport::InputKind::pointerDown},
    {"pointerUp", transport::InputKind::pointerUp},
    {"rightClick", transport::InputKind::rightClick},
    {"scroll", transport::InputKind::scroll},
    {"zoom", transport::InputKind::zoom},
    {"penDown", transport::InputKind::penDown},
    {"penMove", transport::InputKind::penMove},
    {"penUp", transport::InputKind::penUp},
    {"penHover", transport::InputKind::penHover},
}};

} // namespace

// Splits off the unit, reads the rest as a decimal number and scales it to milliseconds: "1.5s"
// gives 1.5 * 1000 = 1500, while "250" and "250ms" both give 250.
std::chrono::milliseconds parseScriptTime(const std::string& text) {
    std::string number = text;
    double scale = 1;
    // The "ms" test must come first, because "100ms" also ends in 's' and would otherwise leave
    // "100m" as its number.
    if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
        number = text.substr(0, text.size() - 2);
    } else if (text.size() > 1 && text.back() == 's') {
        number = text.substr(0, text.size() - 1);
        scale = 1000;
    }
    // A negative value marks failure, so text that stod rejects, trailing characters and a
    // negative time written by the user all end in the same error below.
    double value = -1;
    try {
        std::size_t used = 0;
        value = std::stod(number, &used);
        if (used != number.size()) {
            value = -1;
        }
    } catch (const std::exception&) {
    }
    // Written as !(value >= 0) rather than value < 0 so that NaN, which stod accepts as "nan", is
    // refused too. The upper limit is 24 hours in milliseconds; it also stops infinity and keeps
    // llround within range.
    if (!(value >= 0) || value * scale > 86'400'000) {
        throw UsageError("a script time is like 100ms, 1.5s or 250, got " + text);
    }
    return std::chrono::milliseconds(std::llround(value * scale));
}

namespace {

// Accepts -32768 to 32767 and requires the whole word to be used, so "12x" fails. Numbers too
// large for long make stol throw, which falls through to the same UsageError.
std::int16_t parseSigned(const std::string& text, const std::string& what) {
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used);
        if (used == text.size() && value >= INT16_MIN && value <= INT16_MAX) {
            return static_cast<std::int16_t>(value);
        }
    } catch (const std::exception&) {
    }
    throw UsageError(what + " is not a signed 16-bit number: " + text);
}

// Reads the positional fields of an input event, with X at words[first]. The named form "penDown X
// Y" passes first = 2 and the numeric form "input N X Y" passes 3, because N takes up one more
// word.
ScriptAction parseInput(std::uint8_t kind, const std::vector<std::string>& words,
                        std::size_t first) {
    if (words.size() < first + 2 || words.size() > first + 8) {
        throw UsageError("an input step is KIND X Y [PRESSURE [TILTX [TILTY [SCROLLX [SCROLLY "
                         "[BUTTONS]]]]]]");
    }
    transport::InputEvent event;
    event.kind = kind;
    // Gives null for a field that was left out, which then keeps its InputEvent default. The size
    // check above guarantees that at(0) and at(1) exist, so X and Y are dereferenced without a
    // test. Fields cannot be skipped: giving BUTTONS means giving all those before it.
    auto at = [&](std::size_t i) { return first + i < words.size() ? &words[first + i] : nullptr; };
    event.x = static_cast<std::uint16_t>(parseNumber(*at(0), 0xFFFF, "x"));
    event.y = static_cast<std::uint16_t>(parseNumber(*at(1), 0xFFFF, "y"));
    if (auto* w = at(2)) {
        event.pressure = static_cast<std::uint16_t>(parseNumber(*w, 0xFFFF, "pressure"));
    }
    if (auto* w = at(3)) {
        event.tiltX = parseSigned(*w, "tiltX");
    }
    if (auto* w = at(4)) {
        event.tiltY = parseSigned(*w, "tiltY");
    }
    if (auto* w = at(5)) {
        event.scrollX = parseSigned(*w, "scrollX");
    }
    if (auto* w = at(6)) {
        event.scrollY = parseSigned(*w, "scrollY");
    }
    if (auto* w = at(7)) {
        event.buttons = static_cast<std::uint8_t>(parseNumber(*w, 255, "buttons"));
    }
    return SendInput{event};
}

// Expects words to be TIME, ACTION, arguments, with at least the first two present; otherwise
// words[1] is out of range and the subtraction below wraps around.
ScriptAction parseAction(const std::vector<std::string>& words) {
    const std::string& name = words[1];
    const std::size_t argumentCount = words.size() - 2;
    auto noArguments = [&](ScriptAction action) {
        if (argumentCount != 0) {
            throw UsageError("the script action " + name + " takes no arguments");
        }
        return action;
    };
    if (name == "clockSync") {
        return noArguments(SendClockSync{});
    }
    if (name == "features") {
        return noArguments(SendFeatures{});
    }
    if (name == "identity") {
        return noArguments(SendIdentity{});
    }
    if (name == "close") {
        return noArguments(CloseConnection{});
    }
    if (name == "raw") {
        std::string hex;
        // The words are joined before parsing, so bytes may be written with spaces between them:
        // "raw 01 02" is parsed as "0102".
        for (std::size_t i = 2; i < words.size(); ++i) {
            hex += words[i];
        }
        return SendRaw{parseHex(hex)};
    }
    if (name == "recovery") {
        if (argumentCount != 2) {
            throw UsageError("recovery is: recovery LASTGOODSEQUENCE REASON");
        }
        transport::RecoveryRequest request;
        request.lastGoodSequence =
            static_cast<std::uint32_t>(parseNumber(words[2], UINT32_MAX, "sequence"));
        std::uint8_t reason = 0;
        if (words[3] == "sequenceGap") {
            reason = 0;
        } else if (words[3] == "decoderError") {
            reason = 1;
        } else {
            reason = static_cast<std::uint8_t>(parseNumber(words[3], 255, "recovery reason"));
        }
        // A reason may also be given as a number, so it is checked here against the values the
        // transport knows before it becomes an enum.
        const auto known = transport::recoveryReasonFromRaw(reason);
        if (!known) {
            throw UsageError("a recovery reason is sequenceGap or decoderError");
        }
        request.reason = *known;
        return SendRecovery{request};
    }
    if (name == "report") {
        if (argumentCount < 1 || argumentCount > 6) {
            throw UsageError(
                "report is: report KIND [ALTERNATES [COMPONENT [STAGE [REASONCODE [ELAPSEDMS]]]]]");
        }
        transport::DecoderReport report;
        // Set before the optional arguments are read, so a report without COMPONENT carries 255
        // and not the struct's own default.
        report.componentIndex = 255;
        report.kind = static_cast<std::uint8_t>(parseNumber(words[2], 255, "report kind"));
        if (argumentCount > 1) {
            report.alternatesLeft =
                static_cast<std::uint8_t>(parseNumber(words[3], 255, "alternates left"));
        }
        if (argumentCount > 2) {
            report.componentIndex =
                static_cast<std::uint8_t>(parseNumber(words[4], 255, "component index"));
        }
        if (argumentCount > 3) {
            report.stage = static_cast<std::uint8_t>(parseNumber(words[5], 255, "stage"));
        }
        if (argumentCount > 4) {
            report.reasonCode =
                static_cast<std::uint16_t>(parseNumber(words[6], 0xFFFF, "reason code"));
        }
        if (argumentCount > 5) {
            report.elapsedMs =
                static_cast<std::uint32_t>(parseNumber(words[7], UINT32_MAX, "elapsed ms"));
        }
        return SendReport{report};
    }
    if (name == "input") {
        if (argumentCount < 1) {
            throw UsageError("input is: input N X Y ...");
        }
        // The kind is passed on as any number from 0 to 255, without a check against the named
        // kinds, so a script can send kinds that have no name here.
        return parseInput(static_cast<std::uint8_t>(parseNumber(words[2], 255, "input kind")),
                          words, 3);
    }
    for (const auto& [text, kind] : inputKindNames) {
        if (name == text) {
            return parseInput(transport::rawValue(kind), words, 2);
        }
    }
    throw UsageError("unknown script action " + name);
}

} // namespace

std::vector<ScriptStep> parseScript(const std::string& text) {
    std::vector<ScriptStep> steps;
    std::string normalized = text;
    // With ';' turned into a line break first, one loop handles both separators. It also means
    // that a comment ends at the next ';' as well as at the end of the line.
    std::replace(normalized.begin(), normalized.end(), ';', '\n');
    std::istringstream lines(normalized);
    std::string line;
    while (std::getline(lines, line)) {
        if (const auto hash = line.find('#'); hash != std::string::npos) {
            line.resize(hash);
        }
        std::istringstream wordStream(line);
        std::vector<std::string> words;
        for (std::string word; wordStream >> word;) {
            words.push_back(word);
        }
        // Blank lines, comment-only lines and the empty piece after a trailing ';' are not errors,
        // so an empty script gives an empty list.
        if (words.empty()) {
            continue;
        }
        // Three words are the minimum: "at", the time and the action. This is what makes words[1]
        // valid in parseAction once "at" has been removed.
        if (words[0] != "at" || words.size() < 3) {
            throw UsageError("a script step is \"at TIME ACTION ...\", got: " + line);
        }
        // From here on: TIME, ACTION, arguments.
        words.erase(words.begin());
        steps.push_back(ScriptStep{parseScriptTime(words[0]), parseAction(words)});
    }
    // The sort must be stable to keep steps of equal time in written order: "at 2s close; at 1s
    // features; at 1s identity" becomes features, identity, close.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const ScriptStep& a, const ScriptStep& b) { return a.at < b.at; });
    return steps;
}

} // namespace orvane::tablet
