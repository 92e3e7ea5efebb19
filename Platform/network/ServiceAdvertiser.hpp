#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvane::platform {

// Announces a service on the local network (DNS-SD), as the stream server does for its
// listener once it is bound, and withdraws it when the listener stops. Main queue only.
class ServiceAdvertiser {
public:
    virtual ~ServiceAdvertiser() = default;

    // Registers `name` as a service of `type` (such as "_orvane._tcp") on `port` in the default
    // domain, without TXT records, replacing this advertiser's earlier registration. When the
    // name is taken on the network, the advertiser moves on to an alternative name by itself.
    virtual void advertise(std::string name, std::string type, std::uint16_t port) = 0;
    // Removes the registration, if there is one.
    virtual void withdraw() = 0;
};

// The computer's name as its user knows it: the pretty host name (PRETTY_HOSTNAME in
// `machineInfo`, where the host name service keeps it), else the host name.
std::string computerName(const std::filesystem::path& machineInfo = "/etc/machine-info");

} // namespace orvane::platform
