#pragma once

namespace orvane {

// Whether the tablet has shown the picture of the mode last issued to it, as its decoder
// reports tell: awaiting a report, confirmed on screen, or reported as not shown.
enum class TabletPresentation { awaiting, confirmed, unconfirmed };

} // namespace orvane
