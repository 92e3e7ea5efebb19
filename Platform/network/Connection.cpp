#include "Platform/network/Connection.hpp"

#include <arpa/inet.h>
#include <cstring>

namespace orvane::platform {

NetworkError NetworkError::fromErrno(int code) {
    // The system's text, as the error category gives it, without its virtual call: this also
    // runs when no descriptor is free, where a sanitizer's check of that call cannot.
    char buffer[256];
    return NetworkError(code, ::strerror_r(code, buffer, sizeof buffer));
}

bool Endpoint::isLoopback() const {
    switch (kind) {
    case HostKind::ipv4: {
        in_addr address{};
        if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
            return false;
        }
        return (ntohl(address.s_addr) >> 24) == 127;
    }
    case HostKind::ipv6: {
        // Strip a zone ("fe80::1%eth0") before parsing; a zone never makes an address loopback.
        const std::string bare = host.substr(0, host.find('%'));
        in6_addr address{};
        if (inet_pton(AF_INET6, bare.c_str(), &address) != 1) {
            return false;
        }
        if (IN6_IS_ADDR_LOOPBACK(&address)) {
            return true;
        }
        // A dual-stack socket reports an IPv4 peer as ::ffff:a.b.c.d.
        return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
    }
    case HostKind::name:
        return false;
    }
    return false;
}

} // namespace orvane::platform
