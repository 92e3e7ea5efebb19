#include "Orvane/shared/ReferenceDate.hpp"

namespace orvane {

ReferenceDateClock::time_point ReferenceDateClock::now() {
    return fromSystem(std::chrono::system_clock::now());
}

ReferenceDateClock::time_point
ReferenceDateClock::fromSystem(std::chrono::system_clock::time_point moment) {
    auto sinceUnix =
        std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch());
    // Whole and fractional seconds apart, so that the whole part is exact before the fraction
    // is added.
    auto whole = std::chrono::floor<std::chrono::seconds>(sinceUnix);
    auto fraction = sinceUnix - whole;
    double seconds = static_cast<double>((whole - unixOffset).count()) +
                     static_cast<double>(fraction.count()) / 1e9;
    return time_point(duration(seconds));
}

std::chrono::system_clock::time_point ReferenceDateClock::toSystem(time_point moment) {
    using System = std::chrono::system_clock;
    // A stored moment beyond what the system clock holds (a damaged file) stays at the clock's
    // edge instead of overflowing the conversion.
    constexpr auto edge = std::chrono::duration_cast<std::chrono::seconds>(System::duration::max());
    const double stored = moment.time_since_epoch().count();
    if (!(stored < static_cast<double>((edge - unixOffset).count()))) {
        return System::time_point::max();
    }
    if (!(stored > -static_cast<double>(edge.count()))) {
        return System::time_point::min();
    }
    auto sinceReference =
        std::chrono::duration_cast<std::chrono::system_clock::duration>(moment.time_since_epoch());
    return std::chrono::system_clock::time_point(unixOffset + sinceReference);
}

} // namespace orvane
