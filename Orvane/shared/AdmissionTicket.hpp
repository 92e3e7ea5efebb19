#pragma once

#include <cstdint>

namespace orvane {

// The stream server's serial of the connection a decision was taken for. Work done on behalf of
// a tablet carries it and is dropped once that connection is no longer the current one.
struct AdmissionTicket {
    std::uint64_t connectionSerial = 0;

    bool operator==(const AdmissionTicket&) const = default;
};

} // namespace orvane
