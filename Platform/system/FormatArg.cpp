/*
 * Renders printf-style formats against a span of typed arguments. The parser walks the format
 * once, gathers each conversion into a Spec and takes arguments strictly in order; the conversion
 * letter then picks a renderer, which adapts to the type actually held, so a mismatch yields
 * readable text instead of undefined behaviour. Private values are replaced before any rendering,
 * and control characters in rendered arguments can be escaped afterwards. Numbers go through
 * snprintf with a rebuilt specification, while texts, characters and pointers are padded here.
 */
#include "Platform/system/FormatArg.hpp"

#include "Platform/system/Unicode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

namespace orvane::platform {

namespace {

// Widths and precisions beyond this are clamped: a format must never make a huge string.
constexpr int maxFieldWidth = 512;

// Unspecified is kept apart from the two explicit choices so that isPrivate can decide by the
// conversion letter.
enum class Privacy { unspecified, publicValue, privateValue };

// One parsed conversion. An absent width or precision differs from zero: "%.0f" asks for no
// decimals, while "%f" leaves the default of six.
struct Spec {
    Privacy privacy = Privacy::unspecified;
    // Kept in the order read and handed to snprintf unchanged; the apostrophe is dropped by the
    // parser and never gets here.
    std::string flags;
    std::optional<int> width;
    std::optional<int> precision;
    // Consulted only when a negative value is rendered unsigned; other values print in full.
    int lengthBits = 32; // the integer width the length modifier names
    bool longDouble = false;
    char conversion = 0;
};

// Returns the UTF-8 bytes of one code point. It does no checking of its own: renderChar first
// replaces surrogates and values above 0x10FFFF. For example, 0x20AC takes the three-byte branch
// and gives E2 82 AC.
std::string appendUtf8(std::uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

std::string withFormat(const char* spec, auto value) {
    // Large enough for the widest number: the largest double has 309 digits before the point, and
    // with a sign, the point and 512 decimals that makes 823 characters.
    char buffer[1200];
    int n = std::snprintf(buffer, sizeof buffer, spec, value);
    if (n < 0) {
        return {};
    }
    // snprintf returns the length the full text would need, which may exceed the buffer, so the
    // count is capped at what was stored, less the final null.
    return std::string(buffer,
                       std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

// Rebuilds a printf specification from the parsed parts. The caller supplies the length modifier,
// which must match the type it passes on: width 8, flag "0" and "llx" give "%08llx". A negative
// width from "*" comes out as "%-8llx", which printf reads as left alignment.
std::string numericSpec(const Spec& spec, std::string_view lengthAndConversion) {
    std::string out = "%";
    out += spec.flags;
    if (spec.width) {
        out += std::to_string(*spec.width);
    }
    if (spec.precision) {
        out += '.';
        out += std::to_string(*spec.precision);
    }
    out += lengthAndConversion;
    return out;
}

std::string shortestDouble(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// Fills with spaces up to the width, counted in bytes rather than characters. A negative width
// means left alignment, as the "-" flag does; a text already wide enough is returned whole.
std::string pad(std::string text, const Spec& spec) {
    if (spec.width) {
        int width = std::abs(*spec.width);
        bool left = *spec.width < 0 || spec.flags.find('-') != std::string::npos;
        if (static_cast<int>(text.size()) < width) {
            std::string fill(static_cast<std::size_t>(width) - text.size(), ' ');
            text = left ? text + fill : fill + text;
        }
    }
    return text;
}

// Limits a text to the precision in bytes without splitting a UTF-8 sequence. With precision 2,
// "aé" (61 C3 A9) would be cut before A9, a continuation byte, so the cut moves back to 1 and "a"
// remains.
std::string cutToPrecision(std::string text, const Spec& spec) {
    if (spec.precision && static_cast<std::size_t>(*spec.precision) < text.size()) {
        std::size_t cut = static_cast<std::size_t>(*spec.precision);
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        text.resize(cut);
    }
    return text;
}

std::string asText(const FormatArg::Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<V, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<V, double>) {
                return shortestDouble(v);
            } else {
                // Only the two 64-bit integer types arrive here.
                return std::to_string(v);
            }
        },
        value);
}

// Gives the two's complement pattern of a value at the given width: -1 becomes 255 at 8 bits and
// 4294967295 at 32. A width of 64 returns early because shifting a 64-bit value by 64 is
// undefined.
std::uint64_t wrapToLength(std::int64_t value, int bits) {
    auto raw = static_cast<std::uint64_t>(value);
    if (bits >= 64) {
        return raw;
    }
    return raw & ((std::uint64_t{1} << bits) - 1);
}

// Brings booleans, integers and finite doubles to a signed 64-bit number for "lld"; doubles lose
// their fraction toward zero, so -2.7 prints as -2. A string is printed as text.
std::string renderSigned(const Spec& spec, const FormatArg::Value& value) {
    std::optional<std::int64_t> number;
    if (auto* b = std::get_if<bool>(&value)) {
        number = *b ? 1 : 0;
    } else if (auto* i = std::get_if<std::int64_t>(&value)) {
        number = *i;
    } else if (auto* u = std::get_if<std::uint64_t>(&value)) {
        // Beyond the signed range the value is printed unsigned, since a conversion would show the
        // largest one as -1.
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return withFormat(numericSpec(spec, "llu").c_str(),
                              static_cast<unsigned long long>(*u));
        }
        number = static_cast<std::int64_t>(*u);
    } else if (auto* d = std::get_if<double>(&value)) {
        // The bound lies just below 2^63 (about 9.223e18), because casting a double outside the
        // target's range is undefined. Infinities, NaN and larger values are printed as
        // floating-point text.
        if (std::isfinite(*d) && std::fabs(*d) < 9.2e18) {
            number = static_cast<std::int64_t>(*d);
        } else {
            return pad(shortestDouble(*d), spec);
        }
    } else {
        return pad(cutToPrecision(asText(value), spec), spec);
    }
    return withFormat(numericSpec(spec, "lld").c_str(), static_cast<long long>(*number));
}

// Serves u, o, x and X. Negative numbers wrap to the width of the length modifier, so -1 under
// "%hhx" gives "ff" and under "%x" gives "ffffffff".
std::string renderUnsigned(const Spec& spec, const FormatArg::Value& value) {
    std::optional<std::uint64_t> number;
    if (auto* b = std::get_if<bool>(&value)) {
        number = *b ? 1 : 0;
    } else if (auto* i = std::get_if<std::int64_t>(&value)) {
        number = *i < 0 ? wrapToLength(*i, spec.lengthBits) : static_cast<std::uint64_t>(*i);
    } else if (auto* u = std::get_if<std::uint64_t>(&value)) {
        number = *u;
    } else if (auto* d = std::get_if<double>(&value)) {
        // Kept below 2^64 (about 1.845e19) for the same reason as the signed bound; negative
        // doubles pass through the signed type before they wrap.
        if (std::isfinite(*d) && *d >= 0 && *d < 1.8e19) {
            number = static_cast<std::uint64_t>(*d);
        } else if (std::isfinite(*d) && *d < 0 && *d > -9.2e18) {
            number = wrapToLength(static_cast<std::int64_t>(*d), spec.lengthBits);
        } else {
            return pad(shortestDouble(*d), spec);
        }
    } else {
        return pad(cutToPrecision(asText(value), spec), spec);
    }
    // The number is 64 bits wide by now, so "ll" replaces whatever modifier the format had.
    std::string conversion = "ll";
    conversion += spec.conversion;
    return withFormat(numericSpec(spec, conversion).c_str(),
                      static_cast<unsigned long long>(*number));
}

std::string renderFloat(const Spec& spec, const FormatArg::Value& value) {
    double number = 0;
    if (auto* b = std::get_if<bool>(&value)) {
        number = *b ? 1 : 0;
    } else if (auto* i = std::get_if<std::int64_t>(&value)) {
        number = static_cast<double>(*i);
    } else if (auto* u = std::get_if<std::uint64_t>(&value)) {
        number = static_cast<double>(*u);
    } else if (auto* d = std::get_if<double>(&value)) {
        number = *d;
    } else {
        // A string ignores the precision here, which would have meant decimals and not a cut.
        return pad(asText(value), spec);
    }
    return withFormat(numericSpec(spec, std::string(1, spec.conversion)).c_str(), number);
}

// A signed argument is taken as a single byte, an unsigned one as a whole code point. Thus signed
// -23 becomes 0xE9 and prints as "é" in UTF-8. Booleans, doubles and strings fall back to their
// text.
std::string renderChar(const Spec& spec, const FormatArg::Value& value) {
    std::optional<std::uint64_t> code;
    if (auto* i = std::get_if<std::int64_t>(&value)) {
        code = static_cast<std::uint64_t>(*i) & 0xFF;
    } else if (auto* u = std::get_if<std::uint64_t>(&value)) {
        code = *u;
    }
    if (!code) {
        return pad(asText(value), spec);
    }
    // Values that are not Unicode scalars become the replacement character U+FFFD, so the output
    // stays valid UTF-8.
    std::uint32_t cp = *code <= 0x10FFFF ? static_cast<std::uint32_t>(*code) : 0xFFFD;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
        cp = 0xFFFD;
    }
    return pad(appendUtf8(cp), spec);
}

std::string renderPointer(const Spec& spec, const FormatArg::Value& value) {
    if (auto* u = std::get_if<std::uint64_t>(&value)) {
        // The address is formatted without the flags and then padded, so the fill is spaces,
        // placed before the "0x" unless left alignment is asked for.
        return pad(withFormat("0x%llx", static_cast<unsigned long long>(*u)), spec);
    }
    if (auto* i = std::get_if<std::int64_t>(&value)) {
        return pad(withFormat("0x%llx", static_cast<unsigned long long>(*i)), spec);
    }
    return pad(asText(value), spec);
}

bool isPrivate(const Spec& spec) {
    switch (spec.privacy) {
    case Privacy::publicValue:
        return false;
    case Privacy::privateValue:
        return true;
    case Privacy::unspecified:
        break;
    }
    // Dynamic texts and objects are private unless marked; scalars are public.
    return spec.conversion == 's' || spec.conversion == '@';
}

// Reads the comma-separated words between the braces, ignoring spaces around them and words it
// does not know. The last recognised word decides, and none at all leaves the choice to isPrivate.
Privacy parsePrivacy(std::string_view content) {
    Privacy result = Privacy::unspecified;
    std::size_t start = 0;
    while (start <= content.size()) {
        auto end = content.find(',', start);
        if (end == std::string_view::npos) {
            end = content.size();
        }
        auto word = content.substr(start, end - start);
        while (!word.empty() && word.front() == ' ') {
            word.remove_prefix(1);
        }
        while (!word.empty() && word.back() == ' ') {
            word.remove_suffix(1);
        }
        if (word == "public") {
            result = Privacy::publicValue;
        } else if (word == "private" || word == "sensitive") {
            result = Privacy::privateValue;
        }
        // Steps past the comma; after the last word this is one beyond the size, which ends the
        // loop.
        start = end + 1;
    }
    return result;
}

} // namespace

std::string escapeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::uint32_t cp = 0;
        std::size_t length = decodeUtf8Scalar(text, cp);
        // A length of zero marks a byte that does not decode. It is escaped alone and skipped, so
        // the loop still advances and decoding resumes at the next byte.
        if (length == 0) {
            out +=
                withFormat("\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(text[0])));
            text.remove_prefix(1);
            continue;
        }
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            out += withFormat("\\x%02X", static_cast<unsigned>(cp));
        } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
            out += withFormat("\\u{%04X}", static_cast<unsigned>(cp));
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

// Literal text is copied as it stands; the escape and redaction options touch arguments only.
std::string renderFormat(std::string_view format, std::span<const FormatArg> args,
                         FormatOptions options) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    std::size_t nextArg = 0;
    // Returns null once the arguments run out, which the callers turn into an absent width or a
    // "<missing>" mark.
    auto takeArg = [&]() -> const FormatArg::Value* {
        if (nextArg < args.size()) {
            return &args[nextArg++].value();
        }
        ++nextArg;
        return nullptr;
    };
    // Takes the argument for a "*". It is consumed even when it is not a number, so the value that
    // follows stays in step.
    auto takeInt = [&]() -> std::optional<int> {
        const auto* value = takeArg();
        if (!value) {
            return std::nullopt;
        }
        std::int64_t number = 0;
        if (auto* i = std::get_if<std::int64_t>(value)) {
            number = *i;
        } else if (auto* u = std::get_if<std::uint64_t>(value)) {
            // Clamped before the cast, since a large unsigned value could otherwise turn negative
            // and flip the alignment.
            number = static_cast<std::int64_t>(std::min<std::uint64_t>(*u, maxFieldWidth));
        } else if (auto* d = std::get_if<double>(value); d && std::isfinite(*d)) {
            number = static_cast<std::int64_t>(std::clamp(*d, -1e6, 1e6));
        } else {
            return std::nullopt;
        }
        return static_cast<int>(std::clamp<std::int64_t>(number, -maxFieldWidth, maxFieldWidth));
    };
    auto readNumber = [&](std::size_t& i) {
        int number = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            // Clamping at each digit keeps the product small, at most 512 * 10 + 9, so a long run
            // of digits cannot overflow; "99999" ends as 512.
            number = std::min(number * 10 + (format[i] - '0'), maxFieldWidth);
            ++i;
        }
        return number;
    };

    std::size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        // Remembers the percent sign, so that an unfinished or unknown conversion can be copied
        // out as written.
        std::size_t start = i++;
        Spec spec;
        if (i < format.size() && format[i] == '{') {
            auto close = format.find('}', i);
            // Without a closing brace the end of the conversion is unknown, so the rest of the
            // format is output literally.
            if (close == std::string_view::npos) {
                out.append(format.substr(start));
                break;
            }
            spec.privacy = parsePrivacy(format.substr(i + 1, close - i - 1));
            i = close + 1;
        }
        // A leading zero is taken here as a flag, which is why a width below starts with 1 to 9.
        while (i < format.size() &&
               std::string_view("-+ #0'").find(format[i]) != std::string_view::npos) {
            if (format[i] != '\'') {
                spec.flags += format[i];
            }
            ++i;
        }
        if (i < format.size() && format[i] == '*') {
            spec.width = takeInt();
            ++i;
        } else if (i < format.size() && format[i] >= '1' && format[i] <= '9') {
            spec.width = readNumber(i);
        }
        if (i < format.size() && format[i] == '.') {
            ++i;
            if (i < format.size() && format[i] == '*') {
                auto precision = takeInt();
                // A negative precision counts as none, as in printf.
                if (precision && *precision >= 0) {
                    spec.precision = precision;
                }
                ++i;
            } else {
                // A point with no digits after it gives precision 0.
                spec.precision = readNumber(i);
            }
        }
        // The index is at most the format's size here, which compare accepts; a larger one would
        // throw. The two-letter modifiers are tried first, or "hh" would be read as "h".
        if (format.compare(i, 2, "hh") == 0) {
            spec.lengthBits = 8;
            i += 2;
        } else if (format.compare(i, 2, "ll") == 0) {
            spec.lengthBits = 64;
            i += 2;
        } else if (i < format.size() && format[i] == 'h') {
            spec.lengthBits = 16;
            ++i;
        } else if (i < format.size() &&
                   std::string_view("lqjzt").find(format[i]) != std::string_view::npos) {
            spec.lengthBits = 64;
            ++i;
        } else if (i < format.size() && format[i] == 'L') {
            spec.longDouble = true;
            ++i;
        }
        if (i >= format.size()) {
            out.append(format.substr(start));
            break;
        }
        spec.conversion = format[i++];
        if (spec.conversion == '%') {
            out += '%';
            continue;
        }
        std::string_view known = "diuoxXcs@fFeEgGaAp";
        // An unknown letter takes no value, so later conversions still find theirs.
        if (known.find(spec.conversion) == std::string_view::npos) {
            out.append(format.substr(start, i - start));
            continue;
        }
        const auto* value = takeArg();
        if (!value) {
            out += "<missing>";
            continue;
        }
        // Checked before rendering, so neither the text nor the length of a private value reaches
        // the output.
        if (options.redactPrivate && isPrivate(spec)) {
            out += "<private>";
            continue;
        }
        std::string text;
        switch (spec.conversion) {
        case 'd':
        case 'i':
            text = renderSigned(spec, *value);
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            text = renderUnsigned(spec, *value);
            break;
        case 'c':
            text = renderChar(spec, *value);
            break;
        case 's':
        case '@':
            text = pad(cutToPrecision(asText(*value), spec), spec);
            break;
        case 'p':
            text = renderPointer(spec, *value);
            break;
        default:
            text = renderFloat(spec, *value);
            break;
        }
        // Escaping follows padding and cutting, so width and precision count the raw bytes, and an
        // escaped text can come out wider than asked.
        out += options.escapeArguments ? escapeControlCharacters(text) : text;
    }
    return out;
}

} // namespace orvane::platform
