#pragma once

// Numbers as the host writes them in log lines and messages.

#include <cstdint>
#include <string>

namespace orvane::platform {

// Rounds to the nearest whole number, halves away from zero (2.5 → 3, −2.5 → −3).
double roundHalfAwayFromZero(double value);

// A double as the platform describes it: the shortest text that reads back to the same value,
// with ".0" on whole numbers ("1920.0", "-0.5", "0.1", "-0.0"); exponent form ("1e-05",
// "1.8014398509481984e+16") below 0.0001 and above 2^54; "nan", "inf", "-inf".
std::string doubleText(double value);

// The standard text of a point: "(1920.0, 0.0)".
std::string pointText(double x, double y);

// A size as width, "×" (U+00D7) and height, without spaces: "2560×1600".
std::string sizeText(std::int64_t width, std::int64_t height);

} // namespace orvane::platform
