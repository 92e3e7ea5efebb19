#pragma once

#include "Orvane/shared/TimingRecording.hpp"

#include <cstdint>
#include <functional>

namespace orvane {

namespace platform {
class Logger;
class Runtime;
} // namespace platform

// The timing lines: one log line per milestone of a tablet connection, under the category
// "Timing" at the default level, e.g.
//   orv-timing v=1 side=mac event=change conn=3 kind=text-size t=81234567
// `conn` is the running number of the connection (0 before the first, never reset) and `t` the
// media clock in whole microseconds. One per stream host. Main thread only.
class TimingLine final : public TimingRecording {
public:
    // The current time in microseconds.
    using Micros = std::function<std::uint64_t()>;

    explicit TimingLine(Micros micros);

    // The runtime's media clock, seconds × 1,000,000 cut to an integer. The runtime must outlive
    // the timing line (it lives as long as the process).
    static Micros defaultMicros(const platform::Runtime& runtime);
    static const platform::Logger& logger();

    // A connect numbers the next connection before its line is written.
    void record(TimingEvent event, std::optional<DisplayChange> change) override;

    std::int64_t connection() const { return connection_; }

private:
    std::int64_t connection_ = 0;
    Micros micros_;
};

} // namespace orvane
