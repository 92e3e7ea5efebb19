/*
 * Orders pairings by time and then by id, keeping the given order only for entries that match in
 * both, such as duplicates of one device.
 */
#include "Orvane/shared/TrustedDevice.hpp"

#include <algorithm>

namespace orvane {

void sortTrustedDevicesByPairedAt(std::vector<TrustedDevice>& devices) {
    std::stable_sort(devices.begin(), devices.end(),
                     [](const TrustedDevice& a, const TrustedDevice& b) {
                         if (a.pairedAt != b.pairedAt) {
                             return a.pairedAt < b.pairedAt;
                         }
                         return a.id < b.id;
                     });
}

} // namespace orvane
