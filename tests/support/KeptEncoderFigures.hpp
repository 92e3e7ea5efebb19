#pragma once

#include <filesystem>

namespace orvane::testsupport {

// Leaves in `dataHome` (what the host gets as XDG_DATA_HOME) the measurement of this machine's
// encoders that a host keeps after measuring them on a calm machine, with the figures it serves
// before a measurement: a host started there serves them at once and measures nothing, as at a
// second start. The measurement itself takes tens of seconds of every processor, and its end
// changes what a tablet being served is offered.
void keepEncoderFigures(const std::filesystem::path& dataHome);

} // namespace orvane::testsupport
