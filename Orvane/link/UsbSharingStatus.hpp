#pragma once

#include "Platform/network/Connection.hpp"

#include <cstdint>
#include <optional>

namespace orvane {

// Whether the Mac shares its display, as the USB readiness reply's status byte tells the tablet.
enum class UsbSharingStatus : std::uint8_t {
    stopped = 0, // the stream server has no listener
    sharing = 1, // the stream server's listener is ready
    unknown = 2, // the stream server's listener is in any other state
};

constexpr std::uint8_t rawValue(UsbSharingStatus status) {
    return static_cast<std::uint8_t>(status);
}

// A raw value of 3 or more is no status.
std::optional<UsbSharingStatus> usbSharingStatusFromRaw(std::uint8_t raw);

// The status for the stream server's listener state (none: the server has no listener).
UsbSharingStatus usbSharingStatusFor(std::optional<platform::ListenerState> streamListener);

} // namespace orvane
