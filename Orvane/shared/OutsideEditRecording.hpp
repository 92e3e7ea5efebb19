#pragma once

#include "Orvane/shared/AdmissionTicket.hpp"
#include "Orvane/shared/AnchorScreen.hpp"
#include "Orvane/shared/TabletChoicesUpdating.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// What recording edits made outside the host into a tablet's stored choices needs.
struct OutsideEditRecording {
    // Where the tablets' choices live.
    std::shared_ptr<const TabletChoicesUpdating> store;
    // The device id of the tablet served now; none when no tablet is served.
    std::function<std::optional<std::string>()> connectedTablet;
    // The anchor screens of the active displays other than the given one.
    std::function<std::vector<AnchorScreen>(std::uint32_t)> screens;
    // Whether a ticket's connection is still the current one. A display operation done for a
    // connection that is gone says nothing about the tablet served now, so its result is never
    // recorded as that tablet's edit. Absent: every ticket counts as current.
    std::function<bool(AdmissionTicket)> isCurrent;
};

} // namespace orvane
