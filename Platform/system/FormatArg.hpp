#pragma once

// printf-style formatting with typed arguments. Log lines and user-facing texts carry format
// strings in the platform's style ("%{public}s", "%@", "%02X", "%.*f", "%d%%"); the arguments are
// converted to a small variant first, so a format that does not match its arguments renders
// something sensible instead of reading garbage.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace orvane::platform {

// One argument of a format. Integers, floating-point numbers, booleans, texts and objects with a
// description() (rendered as its text, like %@ does) convert implicitly.
class FormatArg {
public:
    using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

    FormatArg(bool value)
        : value_(value) {}
    template <std::signed_integral T>
    FormatArg(T value)
        : value_(static_cast<std::int64_t>(value)) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) FormatArg(T value)
        : value_(static_cast<std::uint64_t>(value)) {}
    template <std::floating_point T>
    FormatArg(T value)
        : value_(static_cast<double>(value)) {}
    FormatArg(const char* text)
        : value_(std::string(text ? text : "(null)")) {}
    FormatArg(std::string_view text)
        : value_(std::string(text)) {}
    FormatArg(const std::string& text)
        : value_(text) {}
    FormatArg(std::string&& text)
        : value_(std::move(text)) {}
    template <class T>
    requires requires(const T& object) {
        { object.description() } -> std::convertible_to<std::string>;
    }
    FormatArg(const T& object)
        : value_(std::string(object.description())) {}

    const Value& value() const { return value_; }

private:
    Value value_;
};

struct FormatOptions {
    // Replace values that are private (texts and objects unless marked {public}, anything
    // marked {private}) by "<private>", as the log shows them.
    bool redactPrivate = false;
    // Escape control characters, line and paragraph separators and invalid UTF-8 in every
    // argument (\n, \r, \t, \xNN, \u{NNNN}), so that an argument can never start a new line.
    bool escapeArguments = false;
};

// Renders `format` with printf semantics for d i u o x X c s @ f F e E g G a A p and %%, with
// flags, width and precision (also "*" taken from an argument), length modifiers (hh h l ll q j
// z t L) and the privacy markers {public} / {private}. A missing argument renders as
// "<missing>"; an unknown conversion is copied as it stands.
std::string renderFormat(std::string_view format, std::span<const FormatArg> args,
                         FormatOptions options = {});

inline std::string renderFormat(std::string_view format, std::initializer_list<FormatArg> args,
                                FormatOptions options = {}) {
    return renderFormat(format, std::span<const FormatArg>(args.begin(), args.size()), options);
}

// For user-facing texts: every argument shown, nothing escaped.
inline std::string formatText(std::string_view format, std::initializer_list<FormatArg> args) {
    return renderFormat(format, std::span<const FormatArg>(args.begin(), args.size()));
}

// The escaping that renderFormat applies to arguments.
std::string escapeControlCharacters(std::string_view text);

} // namespace orvane::platform
