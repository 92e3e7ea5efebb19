/*
 * Turns numbers into fixed, locale-independent text for logs. The double formatter takes the
 * shortest digits and exponent from std::to_chars and places the decimal point itself; the point
 * text is built on it.
 */
#include "Platform/system/NumberText.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orvane::platform {

double roundHalfAwayFromZero(double value) {
    return std::round(value);
}

std::string doubleText(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // Negative zero also equals 0, so only the sign bit tells the two apart.
    if (value == 0) {
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    // The shortest round-trip digits, as d.ddde±x.
    char buffer[64];
    // The longest result, such as -1.7976931348623157e+308, has 24 characters, so the buffer
    // cannot run out.
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    auto e = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e);
    // The copy gives atoi the terminating null that a view lacks; it reads +16 as 16 and -05 as
    // -5.
    int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
    bool negative = mantissa.front() == '-';
    if (negative) {
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }

    std::string out = negative ? "-" : "";
    // value = 0.d1d2... × 10^(exponent + 1); the platform switches to exponent form when that
    // power is below -3 or the magnitude is above 2^54.
    if (exponent + 1 < -3 || std::fabs(value) > 18014398509481984.0) {
        // 0.00001 has digit 1 and exponent -5, so it becomes 1e-05. 0.0001 has exponent -4, just
        // misses the limit and is written out below.
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char tail[16];
        std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += tail;
        return out;
    }
    if (exponent < 0) {
        out += "0.";
        // 0.05 has exponent -2 and gets one zero after the point; 0.5 has -1 and gets none.
        out += std::string(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return out;
    }
    // 1920 has digits 192 and exponent 3, so four integer digits: one zero is padded and .0 added.
    // 2560.5 has digits 25605 and is split after the fourth.
    auto integerDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integerDigits) {
        out += digits;
        out += std::string(integerDigits - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, integerDigits);
        out += '.';
        out += digits.substr(integerDigits);
    }
    return out;
}

std::string pointText(double x, double y) {
    // Built by appending: g++ 12 misreads the chained operator+ as an overlapping copy.
    std::string out = "(";
    out += doubleText(x);
    out += ", ";
    out += doubleText(y);
    out += ')';
    return out;
}

std::string sizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + "\u00D7" + std::to_string(height);
}

} // namespace orvane::platform
