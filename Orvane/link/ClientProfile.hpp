#pragma once

#include "Orvane/link/ClientFeatureNegotiation.hpp"
#include "Orvane/link/RotationChannel.hpp"
#include "Orvane/shared/AdmissionTicket.hpp"
#include "OrvaneTransport/ClientFeatures.hpp"

#include <optional>
#include <string>

namespace orvane {

// What the stream server knows of a tablet when its session begins; handed to the host.
struct ClientProfile {
    // Reached over the loopback: a tablet on the USB cable.
    bool isLoopback = false;
    bool requestsKeyframes = false;
    ClientFeatureNegotiation::DecoderNegotiation decoderNegotiation =
        ClientFeatureNegotiation::Legacy{};
    AdmissionTicket admission;
    std::string deviceId;
    std::string tabletName;
    std::optional<transport::DisplaySection> displaySection;
    RotationChannel rotationChannel;

    bool operator==(const ClientProfile&) const = default;
};

} // namespace orvane
