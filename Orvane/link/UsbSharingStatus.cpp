/*
 * Derives the sharing status from a reply's status byte or from the state of the stream server's
 * listener.
 */
#include "Orvane/link/UsbSharingStatus.hpp"

namespace orvane {

std::optional<UsbSharingStatus> usbSharingStatusFromRaw(std::uint8_t raw) {
    switch (raw) {
    case 0:
        return UsbSharingStatus::stopped;
    case 1:
        return UsbSharingStatus::sharing;
    case 2:
        return UsbSharingStatus::unknown;
    default:
        return std::nullopt;
    }
}

UsbSharingStatus usbSharingStatusFor(std::optional<platform::ListenerState> streamListener) {
    if (!streamListener) {
        return UsbSharingStatus::stopped;
    }
    // A failed listener that the server still holds gives unknown; stopped is kept for no listener
    // at all.
    return *streamListener == platform::ListenerState::ready ? UsbSharingStatus::sharing
                                                             : UsbSharingStatus::unknown;
}

} // namespace orvane
