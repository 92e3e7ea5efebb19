/*
 * Turns an event into a single log line made of its text, a running connection count and a clock
 * reading, then hands it to one shared logger.
 */
#include "Orvane/settings/TimingLine.hpp"

#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/Log.hpp"

#include <string>

namespace orvane {

TimingLine::TimingLine(Micros micros)
    : micros_(std::move(micros)) {}

TimingLine::Micros TimingLine::defaultMicros(const platform::Runtime& runtime) {
    return [runtime = &runtime] { return runtime->mediaMicros(); };
}

const platform::Logger& TimingLine::logger() {
    // Built on the first call, then reused.
    static const platform::Logger timing{"Timing"};
    return timing;
}

void TimingLine::record(TimingEvent event, std::optional<DisplayChange> change) {
    if (event == TimingEvent::connect) {
        ++connection_;
    }
    std::string line = "orv-timing v=1 side=mac event=";
    line += timingEventText(event);
    line += " conn=";
    line += std::to_string(connection_);
    if (change) {
        line += " kind=";
        line += displayChangeText(*change);
    }
    line += " t=";
    // Without a clock function the line still goes out, with t=0, since calling an empty
    // std::function would throw.
    line += std::to_string(micros_ ? micros_() : 0);
    logger().notice("%{public}s", line);
}

} // namespace orvane
