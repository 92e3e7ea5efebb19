#pragma once

#include "Platform/network/ServiceAdvertiser.hpp"

#include <memory>

namespace orvane::platform {

// Advertises through the Avahi daemon, on the Avahi client's own thread. When no daemon
// answers, it logs one line (category "VideoStreamServer", info level) and does nothing else;
// the caller carries on without an advertised service. A name taken on the network is replaced
// by the alternative name Avahi proposes, and registered again.
class AvahiServiceAdvertiser final : public ServiceAdvertiser {
public:
    AvahiServiceAdvertiser();
    ~AvahiServiceAdvertiser() override;
    AvahiServiceAdvertiser(const AvahiServiceAdvertiser&) = delete;
    AvahiServiceAdvertiser& operator=(const AvahiServiceAdvertiser&) = delete;

    void advertise(std::string name, std::string type, std::uint16_t port) override;
    void withdraw() override;

private:
    struct Session;
    std::unique_ptr<Session> session_;
};

} // namespace orvane::platform
