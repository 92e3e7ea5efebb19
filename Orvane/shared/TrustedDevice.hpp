#pragma once

#include "Orvane/shared/ReferenceDate.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// A paired tablet: the id and name it gave when it was paired, when the user approved it, and
// the DER of the client certificate it presented then (absent in entries stored without one).
struct TrustedDevice {
    std::string id;
    std::string name;
    ReferenceDate pairedAt;
    std::optional<std::vector<std::uint8_t>> certDer;
    bool operator==(const TrustedDevice&) const = default;
};

// The one order of paired tablets: oldest pairing first. Devices paired at the same moment go
// by id (byte order), so lists and saved files do not depend on where the devices came from.
void sortTrustedDevicesByPairedAt(std::vector<TrustedDevice>& devices);

} // namespace orvane
